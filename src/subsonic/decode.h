// The decoding layer between simdjson's DOM and the client's records.
//
// A record lists its fields once, in a Fields<T> table of (JSON key, member).
// Reading follows the protocol's rules:
//   - a key matches its field exactly if possible, otherwise without regard
//     to letter case; unknown keys are ignored; a repeated key overwrites;
//   - null, like a missing key, leaves a field empty;
//   - an integer field takes only a whole decimal number within int64
//     (not 215.5, "192", 2e2, 9223372036854775808 or true);
//   - text only from strings, booleans only from true/false, lists only from
//     arrays (in order), records only from objects.
// Any mismatch fails the whole decode with an error naming the field's path.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "subsonic/client.h"

namespace bl::subsonic::json {

using Element = simdjson::dom::element;

// Where a value sits, for error texts: a chain of keys and list indexes
// built on the stack and rendered only when something fails.
struct PathNode {
  const PathNode* parent = nullptr;
  std::string_view key;
  int64_t index = -1;  // >= 0 for a list element
};
std::string RenderPath(const PathNode* at);

template <class T>
struct Field {
  std::string_view key;
  bl::Error (*decode)(Element v, T& rec, const PathNode* at);
};

// Specialise with: static constexpr std::array<Field<T>, N> kList = {...};
template <class T>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::kList;
};

template <class T>
bl::Error DecodeValue(Element v, T& out, const PathNode* at);
template <class T>
bl::Error DecodeContainer(Element v, std::vector<T>& out, const PathNode* at);
template <class T>
bl::Error DecodeContainer(Element v, std::optional<T>& out, const PathNode* at);

// A field entry for a member: F<&Song::title>("title").
template <auto Member>
struct MemberOf;
template <class C, class M, M C::*Member>
struct MemberOf<Member> {
  using Class = C;
  static bl::Error decode(Element v, C& rec, const PathNode* at) { return DecodeValue(v, rec.*Member, at); }
};
template <auto Member>
constexpr Field<typename MemberOf<Member>::Class> F(std::string_view key) {
  return {key, &MemberOf<Member>::decode};
}

// Shared helpers, compiled once.
bl::Error TypeMismatch(Element v, std::string_view want, const PathNode* at);
bl::Error DecodeString(Element v, std::string& out, const PathNode* at);
bl::Error DecodeInt(Element v, int64_t& out, const PathNode* at);
bl::Error DecodeBool(Element v, bool& out, const PathNode* at);
// True when key equals name (ASCII, as written in a field table) without
// regard to case, including the Unicode folds that land on ASCII letters.
bool EqualFold(std::string_view key, std::string_view name);

template <Record T>
bl::Error DecodeRecord(Element v, T& out, const PathNode* at) {
  simdjson::dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return TypeMismatch(v, "object", at);
  const auto& fields = Fields<T>::kList;
  for (auto [key, value] : obj) {
    const Field<T>* f = nullptr;
    for (const auto& cand : fields) {
      if (cand.key == key) {
        f = &cand;
        break;
      }
    }
    if (!f) {
      for (const auto& cand : fields) {
        if (EqualFold(key, cand.key)) {
          f = &cand;
          break;
        }
      }
    }
    if (!f) continue;
    PathNode here{at, f->key};
    if (auto err = f->decode(value, out, &here)) return err;
  }
  return {};
}

template <class T>
bl::Error DecodeValue(Element v, T& out, const PathNode* at) {
  if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(v, out, at);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return DecodeInt(v, out, at);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(v, out, at);
  } else if constexpr (Record<T>) {
    if (v.is_null()) return {};
    return DecodeRecord(v, out, at);
  } else {
    return DecodeContainer(v, out, at);
  }
}

template <class T>
bl::Error DecodeContainer(Element v, std::vector<T>& out, const PathNode* at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::array arr;
  if (v.get(arr) != simdjson::SUCCESS) return TypeMismatch(v, "list", at);
  out.clear();
  out.reserve(arr.size());
  int64_t i = 0;
  for (Element item : arr) {
    PathNode here{at, {}, i++};
    out.emplace_back();
    if (auto err = DecodeValue(item, out.back(), &here)) return err;
  }
  return {};
}

template <class T>
bl::Error DecodeContainer(Element v, std::optional<T>& out, const PathNode* at) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return DecodeValue(v, *out, at);
}

// Decodes a "subsonic-response" object into a record whose fields name the
// payload keys.
template <Record T>
class PayloadOf : public Payload {
 public:
  T value{};
  bl::Error Decode(const Element& response) override { return DecodeRecord(response, value, nullptr); }
};

// The envelope's own fields.
struct EnvelopeError {
  int64_t code = 0;
  std::string message;
};
struct Envelope {
  std::string status;
  std::optional<EnvelopeError> error;
};
template <>
struct Fields<EnvelopeError> {
  static constexpr std::array<Field<EnvelopeError>, 2> kList = {
      F<&EnvelopeError::code>("code"),
      F<&EnvelopeError::message>("message"),
  };
};
template <>
struct Fields<Envelope> {
  static constexpr std::array<Field<Envelope>, 2> kList = {
      F<&Envelope::status>("status"),
      F<&Envelope::error>("error"),
  };
};

// Where a decoded response body ended up.
struct Response {
  enum Kind {
    kInvalidJSON,  // err: why the body is not a JSON object
    kMissing,      // no "subsonic-response" key
    kBadEnvelope,  // err: why status/error did not decode
    kOK,           // status "ok"; payload decoded into dest when given (err on failure)
    kFailed,       // any other status; envelope.error may hold the server's error
  } kind = kInvalidJSON;
  bl::Error err;
  Envelope envelope;
};

// body with every string made valid (invalid UTF-8 bytes become U+FFFD, a
// \u escape of half a surrogate pair becomes \uFFFD) and integers too long
// for 64 bits written as fractions; the result keeps simdjson's padding spare.
std::string RepairBody(std::string_view body);

// Parses body (which must have simdjson::SIMDJSON_PADDING readable bytes
// after its end) and decodes the envelope and, on success, dest.
Response DecodeResponse(const char* body, size_t len, Payload* dest);
// The same with a parser the caller keeps (the parse results live in it).
Response DecodeResponse(simdjson::dom::parser& parser, const char* body, size_t len, Payload* dest);

}  // namespace bl::subsonic::json
