#include "subsonic/decode.h"

#include <fmt/format.h>

namespace bl::subsonic::json {

std::string renderPath(const PathNode* at) {
  std::vector<const PathNode*> chain;
  for (const PathNode* n = at; n; n = n->parent) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->index >= 0) {
      out += fmt::format("[{}]", (*it)->index);
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key;
    }
  }
  return out.empty() ? std::string("value") : out;
}

namespace {

std::string_view typeName(Element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

}  // namespace

bl::Error typeMismatch(Element v, std::string_view want, const PathNode* at) {
  if (!at) return bl::Errorf("cannot decode {} into {}", typeName(v), want);
  return bl::Errorf("cannot decode {} into {} field {}", typeName(v), want, renderPath(at));
}

bl::Error decodeString(Element v, std::string& out, const PathNode* at) {
  std::string_view s;
  if (v.get(s) == simdjson::SUCCESS) {
    out.assign(s.data(), s.size());
    return {};
  }
  if (v.is_null()) return {};
  return typeMismatch(v, "text", at);
}

bl::Error decodeInt(Element v, int64_t& out, const PathNode* at) {
  // simdjson types a number by how it is written: INT64 only for a plain
  // decimal integer that fits, UINT64 above the int64 range and DOUBLE for
  // fractions, exponents and anything larger.
  switch (v.type()) {
    case simdjson::dom::element_type::INT64: out = v.get_int64().value_unsafe(); return {};
    case simdjson::dom::element_type::UINT64:
      return bl::Errorf("number {} overflows integer field {}", v.get_uint64().value_unsafe(), renderPath(at));
    case simdjson::dom::element_type::DOUBLE:
      return bl::Errorf("number {} is not a whole decimal integer for field {}", v.get_double().value_unsafe(),
                        renderPath(at));
    case simdjson::dom::element_type::NULL_VALUE: return {};
    default: return typeMismatch(v, "integer", at);
  }
}

bl::Error decodeBool(Element v, bool& out, const PathNode* at) {
  bool b;
  if (v.get(b) == simdjson::SUCCESS) {
    out = b;
    return {};
  }
  if (v.is_null()) return {};
  return typeMismatch(v, "boolean", at);
}

namespace {

char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = key[i];
    char want = lowerASCII(name[j]);
    if (c < 0x80) {
      if (lowerASCII(static_cast<char>(c)) != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN folds to k
      if (want != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S folds to s
      if (want != 's') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

Response decodeResponse(const char* body, size_t len, Payload* dest) {
  Response r;
  simdjson::dom::parser parser;
  Element root;
  if (auto code = parser.parse(body, len, false).get(root); code != simdjson::SUCCESS) {
    r.err = bl::Error::New(simdjson::error_message(code));
    return r;
  }
  if (root.is_null()) {  // null decodes into an empty object
    r.kind = Response::kMissing;
    return r;
  }
  simdjson::dom::object top;
  if (root.get(top) != simdjson::SUCCESS) {
    r.err = bl::Errorf("cannot decode {} into an object", typeName(root));
    return r;
  }
  // Exact, case-sensitive lookup; a repeated key counts by its last value.
  std::optional<Element> envelope;
  for (auto [key, value] : top) {
    if (key == "subsonic-response") envelope = value;
  }
  if (!envelope) {
    r.kind = Response::kMissing;
    return r;
  }
  if (auto err = decodeValue(*envelope, r.envelope, nullptr)) {
    r.kind = Response::kBadEnvelope;
    r.err = err;
    return r;
  }
  if (r.envelope.status != "ok") {
    r.kind = Response::kFailed;
    return r;
  }
  r.kind = Response::kOK;
  if (dest && !envelope->is_null()) r.err = dest->Decode(*envelope);
  return r;
}

}  // namespace bl::subsonic::json
