#include "subsonic/decode.h"

#include <fmt/format.h>

#include "core/utf8_decode.h"

namespace bl::subsonic::json {

std::string RenderPath(const PathNode* at) {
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

std::string_view TypeName(Element v) {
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

bl::Error TypeMismatch(Element v, std::string_view want, const PathNode* at) {
  if (!at) return bl::Errorf("cannot decode {} into {}", TypeName(v), want);
  return bl::Errorf("cannot decode {} into {} field {}", TypeName(v), want, RenderPath(at));
}

bl::Error DecodeString(Element v, std::string& out, const PathNode* at) {
  std::string_view s;
  if (v.get(s) == simdjson::SUCCESS) {
    out.assign(s.data(), s.size());
    return {};
  }
  if (v.is_null()) return {};
  return TypeMismatch(v, "text", at);
}

bl::Error DecodeInt(Element v, int64_t& out, const PathNode* at) {
  // simdjson types a number by how it is written: INT64 only for a plain
  // decimal integer that fits, UINT64 above the int64 range and DOUBLE for
  // fractions, exponents and anything larger.
  switch (v.type()) {
    case simdjson::dom::element_type::INT64: out = v.get_int64().value_unsafe(); return {};
    case simdjson::dom::element_type::UINT64:
      return bl::Errorf("number {} overflows integer field {}", v.get_uint64().value_unsafe(), RenderPath(at));
    case simdjson::dom::element_type::DOUBLE:
      return bl::Errorf("number {} is not a whole number within int64 for field {}", v.get_double().value_unsafe(),
                        RenderPath(at));
    case simdjson::dom::element_type::NULL_VALUE: return {};
    default: return TypeMismatch(v, "integer", at);
  }
}

bl::Error DecodeBool(Element v, bool& out, const PathNode* at) {
  bool b;
  if (v.get(b) == simdjson::SUCCESS) {
    out = b;
    return {};
  }
  if (v.is_null()) return {};
  return TypeMismatch(v, "boolean", at);
}

namespace {

char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFold(std::string_view key, std::string_view name) {
  // A fold to ASCII only ever shortens a key, so a shorter key never
  // matches, and a key of the same length matches byte for byte.
  if (key.size() < name.size()) return false;
  if (key.size() == name.size()) {
    for (size_t k = 0; k < key.size(); ++k) {
      if (LowerASCII(key[k]) != LowerASCII(name[k])) return false;
    }
    return true;
  }
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = key[i];
    char want = LowerASCII(name[j]);
    if (c < 0x80) {
      if (LowerASCII(static_cast<char>(c)) != want) return false;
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

std::string RepairBody(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto hex4 = [&](size_t at, uint32_t* out) {
    if (at + 4 > in.size()) return false;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = in[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = v;
    return true;
  };
  std::string out;
  out.reserve(in.size() + simdjson::SIMDJSON_PADDING);
  bool in_string = false;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    if (!in_string) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        // An integer too long for 64 bits is valid JSON that simdjson
        // refuses; as a fraction it parses, and an integer field still
        // rejects it.
        size_t end = i + 1;
        bool plain = true;
        while (end < in.size() && std::string_view("0123456789.eE+-").find(in[end]) != std::string_view::npos) {
          if (in[end] < '0' || in[end] > '9') plain = false;
          ++end;
        }
        std::string_view tok = in.substr(i, end - i);
        out += tok;
        if (plain && tok.size() >= 19) out += tok.size() > 300 ? "e300" : ".0";
        i = end;
        continue;
      }
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++i;
    } else if (c == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
      uint32_t hi = 0, lo = 0;
      if (!hex4(i + 2, &hi)) {  // malformed: leave it for the parser to refuse
        out += in.substr(i, 2);
        i += 2;
      } else if (hi >= 0xD800 && hi <= 0xDBFF && in.substr(i + 6, 2) == "\\u" && hex4(i + 8, &lo) && lo >= 0xDC00 &&
                 lo <= 0xDFFF) {
        out += in.substr(i, 12);  // a proper pair
        i += 12;
      } else if (hi >= 0xD800 && hi <= 0xDFFF) {
        out += "\\uFFFD";  // a lone half of a pair
        i += 6;
      } else {
        out += in.substr(i, 6);
        i += 6;
      }
    } else if (c == '\\' && i + 1 < in.size()) {
      out += in.substr(i, 2);
      i += 2;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      auto [rune, size] = bl::DecodeRune(in.substr(i));
      if (rune == bl::kRuneError && size <= 1) {
        out += kReplacement;
        i += 1;
      } else {
        out += in.substr(i, size);
        i += size;
      }
    }
  }
  // Replacements may have grown the text past the room reserved above.
  if (out.capacity() < out.size() + simdjson::SIMDJSON_PADDING) out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
  return out;
}

Response DecodeResponse(const char* body, size_t len, Payload* dest) {
  // A parser of its own per call: its buffers grow with the body, and a
  // 16 MiB artist list should not leave them allocated for the session.
  simdjson::dom::parser parser;
  return DecodeResponse(parser, body, len, dest);
}

Response DecodeResponse(simdjson::dom::parser& parser, const char* body, size_t len, Payload* dest) {
  Response r;
  Element root;
  auto code = parser.parse(body, len, false).get(root);
  std::string repaired;
  if (code == simdjson::UTF8_ERROR || code == simdjson::STRING_ERROR || code == simdjson::NUMBER_ERROR) {
    // Text with invalid UTF-8 or half a surrogate pair still decodes, with
    // U+FFFD in place of each bad byte or lone half, rather than losing the
    // whole answer to one badly tagged title. Only this failure path pays.
    repaired = RepairBody(std::string_view(body, len));
    code = parser.parse(repaired.data(), repaired.size(), false).get(root);
  }
  if (code != simdjson::SUCCESS) {
    r.err = bl::Error::New(simdjson::error_message(code));
    return r;
  }
  if (root.is_null()) {  // null decodes into an empty object
    r.kind = Response::kMissing;
    return r;
  }
  simdjson::dom::object top;
  if (root.get(top) != simdjson::SUCCESS) {
    r.err = bl::Errorf("cannot decode {} into an object", TypeName(root));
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
  if (auto err = DecodeValue(*envelope, r.envelope, nullptr)) {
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
