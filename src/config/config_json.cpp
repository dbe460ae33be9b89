#include "config/config_json.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "core/quote.h"
#include "core/utf8_decode.h"

namespace bl::config {
namespace {

// Deeper nesting than this is refused rather than walked.
constexpr size_t kMaxDepth = 10000;

// A byte as the scanner's messages show it: in single quotes, escaped the
// way the rest of the program quotes text.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  // Replaces the double quotes in place: concatenating onto a literal here
  // makes g++ 12 at -O3 warn about an overlap that cannot happen.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

enum class Kind { kString, kNumber, kBool, kNull, kObject, kArray };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "bool";
    case Kind::kNull: return "null";
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
  }
  return "value";
}

// One scanned value. Strings are decoded; numbers keep their raw token so
// the integer rules can look at exactly what was written.
struct Value {
  Kind kind = Kind::kNull;
  std::string text;      // decoded string
  std::string_view raw;  // number token
  bool boolean = false;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Simple case folding, restricted to what can equal an ASCII letter: ASCII
// letters fold to lower case, and U+017F (long s) and U+212A (Kelvin sign)
// fold to "s" and "k" as they do under Unicode simple folding.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x17F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    if (FoldRune(ra) != FoldRune(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

enum class Field { kNone, kURL, kUsername, kPassword, kPasswordSource, kBitrate, kFormat, kMouse };

struct FieldInfo {
  std::string_view key;
  Field field;
};

// In the record's order: a case-insensitive match takes the first field.
constexpr FieldInfo kFields[] = {
    {"url", Field::kURL},           {"username", Field::kUsername},
    {"password", Field::kPassword}, {"passwordSource", Field::kPasswordSource},
    {"bitrate", Field::kBitrate},   {"format", Field::kFormat},
    {"mouse", Field::kMouse},
};

const FieldInfo* Lookup(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : kFields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  Error Decode(Config* out) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] == '{') {
      if (Error e = DecodeObject(out)) return e;
    } else {
      Value v;
      if (Error e = ScanValue(&v, 0)) return e;
      if (v.kind != Kind::kNull) {
        NoteTypeError(fmt::format("json: cannot unmarshal {} into the config object", KindName(v.kind)));
      }
    }
    SkipSpace();
    if (!AtEnd()) return Invalid("after top-level value");
    return type_error_;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(in_[pos_]); }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(in_[pos_])) ++pos_;
  }

  static Error UnexpectedEnd() { return Error::New("unexpected end of JSON input"); }

  // The byte at the current position does not fit here.
  Error Invalid(std::string_view context) const {
    if (AtEnd()) return UnexpectedEnd();
    return Errorf("invalid character {} {}", QuoteChar(Cur()), context);
  }

  void NoteTypeError(std::string text) {
    if (!type_error_) type_error_ = Error::New(std::move(text));
  }

  Error DecodeObject(Config* out) {
    ++pos_;  // '{'
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      std::string key;
      if (Error e = ScanKey(&key)) return e;
      if (AtEnd()) return UnexpectedEnd();
      Value v;
      if (Error e = ScanValue(&v, 1)) return e;
      if (const FieldInfo* f = Lookup(key)) Store(*f, v, out);
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      if (in_[pos_] == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Invalid("after object key:value pair");
    }
  }

  // At a key's opening quote (after white space); leaves the position at
  // the start of the value.
  Error ScanKey(std::string* key) {
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] != '"') return Invalid("looking for beginning of object key string");
    if (Error e = ScanString(key)) return e;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] != ':') return Invalid("after object key");
    ++pos_;
    SkipSpace();
    return {};
  }

  void Store(const FieldInfo& f, const Value& v, Config* out) {
    if (v.kind == Kind::kNull) {
      if (f.field == Field::kMouse) out->mouse.reset();
      return;
    }
    auto mismatch = [&](const char* type) {
      std::string what = KindName(v.kind);
      NoteTypeError(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, f.key, type));
    };
    switch (f.field) {
      case Field::kURL:
      case Field::kUsername:
      case Field::kPassword:
      case Field::kPasswordSource:
      case Field::kFormat: {
        if (v.kind != Kind::kString) return mismatch("string");
        std::string* dst = f.field == Field::kURL              ? &out->url
                           : f.field == Field::kUsername       ? &out->username
                           : f.field == Field::kPassword       ? &out->password
                           : f.field == Field::kPasswordSource ? &out->password_source
                                                               : &out->format;
        *dst = v.text;
        return;
      }
      case Field::kBitrate: {
        if (v.kind != Kind::kNumber) return mismatch("int64");
        // Only a whole decimal number within range: no fraction, no
        // exponent (2e2 is not 200 here), no overflow.
        int64_t n = 0;
        const char* b = v.raw.data();
        const char* e = b + v.raw.size();
        auto [p, ec] = std::from_chars(b, e, n);
        if (ec != std::errc() || p != e) {
          NoteTypeError(fmt::format("json: cannot unmarshal number {} into field {} of type int64", v.raw, f.key));
          return;
        }
        out->bitrate = n;
        return;
      }
      case Field::kMouse:
        if (v.kind != Kind::kBool) return mismatch("bool");
        out->mouse = v.boolean;
        return;
      case Field::kNone: return;
    }
  }

  // Any value, at its first byte. depth counts the containers around it.
  Error ScanValue(Value* v, size_t depth) {
    if (AtEnd()) return UnexpectedEnd();
    switch (in_[pos_]) {
      case '"': v->kind = Kind::kString; return ScanString(&v->text);
      case 't':
        v->kind = Kind::kBool;
        v->boolean = true;
        return ScanLiteral("true");
      case 'f': v->kind = Kind::kBool; return ScanLiteral("false");
      case 'n': v->kind = Kind::kNull; return ScanLiteral("null");
      case '{': v->kind = Kind::kObject; return SkipComposite(depth);
      case '[': v->kind = Kind::kArray; return SkipComposite(depth);
      default:
        if (in_[pos_] == '-' || IsDigit(in_[pos_])) {
          v->kind = Kind::kNumber;
          return ScanNumber(&v->raw);
        }
        return Invalid("looking for beginning of value");
    }
  }

  Error ScanLiteral(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEnd();
      if (in_[pos_] != word[i]) {
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
    }
    return {};
  }

  Error ScanNumber(std::string_view* raw) {
    size_t start = pos_;
    if (in_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(in_[pos_])) return Invalid("in numeric literal");
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(in_[pos_])) return Invalid("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return UnexpectedEnd();
      if (in_[pos_] == '+' || in_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return UnexpectedEnd();
      }
      if (!IsDigit(in_[pos_])) return Invalid("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    *raw = in_.substr(start, pos_ - start);
    return {};
  }

  Error ReadHex4(char32_t* r) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEnd();
      int h = HexValue(in_[pos_]);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    *r = v;
    return {};
  }

  // At the opening quote. Invalid UTF-8 bytes and unpaired surrogates
  // become U+FFFD, one per byte or escape.
  Error ScanString(std::string* out) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return UnexpectedEnd();
      unsigned char c = Cur();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return UnexpectedEnd();
        char e = in_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out->push_back(e);
            ++pos_;
            continue;
          case 'b':
            out->push_back('\b');
            ++pos_;
            continue;
          case 'f':
            out->push_back('\f');
            ++pos_;
            continue;
          case 'n':
            out->push_back('\n');
            ++pos_;
            continue;
          case 'r':
            out->push_back('\r');
            ++pos_;
            continue;
          case 't':
            out->push_back('\t');
            ++pos_;
            continue;
          case 'u': {
            ++pos_;
            char32_t r = 0;
            if (Error err = ReadHex4(&r)) return err;
            if (r >= 0xD800 && r < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
              // A high surrogate takes the low one that follows it; when
              // the next escape is not one, it is read on its own.
              size_t save = pos_;
              pos_ += 2;
              char32_t r2 = 0;
              if (Error err = ReadHex4(&r2)) return err;
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                AppendRune(*out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                continue;
              }
              pos_ = save;
            }
            AppendRune(*out, (r >= 0xD800 && r < 0xE000) ? kRuneError : r);
            continue;
          }
          default: return Invalid("in string escape code");
        }
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      auto [r, n] = DecodeRune(in_.substr(pos_));
      if (r == kRuneError && n == 1) {
        AppendRune(*out, kRuneError);
      } else {
        out->append(in_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  // Walks an object or array without keeping it, with an explicit stack so
  // that deep nesting cannot exhaust the call stack.
  Error SkipComposite(size_t depth) {
    std::vector<char> open;
    for (;;) {
      // At the first byte of a value.
      char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > kMaxDepth) return Error::New("exceeded max depth");
        open.push_back(c);
        ++pos_;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          std::string key;
          if (Error e = ScanKey(&key)) return e;
          if (AtEnd()) return UnexpectedEnd();
          continue;
        } else {
          continue;
        }
      } else {
        Value v;
        if (Error e = ScanValue(&v, depth + open.size())) return e;
      }
      // After a complete value: close containers or move to the next one.
      for (;;) {
        if (open.empty()) return {};
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        char next = in_[pos_];
        if (next == ',') {
          ++pos_;
          SkipSpace();
          if (open.back() == '{') {
            std::string key;
            if (Error e = ScanKey(&key)) return e;
          }
          if (AtEnd()) return UnexpectedEnd();
          break;
        }
        if (next == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        return Invalid(open.back() == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  Error type_error_;
};

}  // namespace

Error Unmarshal(std::string_view data, Config* out) {
  return Decoder(data).Decode(out);
}

std::string QuoteJSON(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace bl::config
