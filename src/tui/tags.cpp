/*
 * Turns text with inline colour tags into literal runs and style changes, and writes text so that
 * it survives that reading. ScanBracket judges a bracket by its shape alone; ParseTag then decides
 * whether a closed run means anything. TagTokenizer::Next joins the two, and StripTags and
 * TaggedWidth are loops over it. Escape uses ScanBracket directly, so it sees the same brackets as
 * the tokenizer.
 */
#include "tui/tags.h"

#include <array>
#include <cstring>

#include "core/ascii.h"
#include "core/width.h"

namespace bl::tui {

namespace {

// Must cover every character a valid tag can hold, since any other ends the run: "[a b]" is plain
// text because of its space.
bool IsTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == ':' ||
         c == '-' || c == '_';
}

// The shape of a bracket: one that starts nothing, a run closed by "]", or a run closed by "[]".
enum class Bracket { kPlain, kTag, kEscaped };

// Looks at the bracket at s[pos]. Sets inside to the run of tag characters
// after it and end to the position just past the construct.
Bracket ScanBracket(std::string_view s, size_t pos, std::string_view& inside, size_t& end) {
  // The run may be empty: "[]" counts as kTag, which ParseTag refuses, and "[[]" as kEscaped,
  // which shows "[]".
  size_t i = pos + 1;
  while (i < s.size() && IsTagChar(s[i])) i++;
  inside = s.substr(pos + 1, i - pos - 1);
  if (i < s.size() && s[i] == ']') {
    end = i + 1;
    return Bracket::kTag;  // possibly; the caller checks that it parses
  }
  if (i + 1 < s.size() && s[i] == '[' && s[i + 1] == ']') {
    end = i + 2;
    return Bracket::kEscaped;
  }
  // Only the bracket itself is passed here, but inside still holds the run, which Next uses for
  // the length of its plain token.
  end = pos + 1;
  return Bracket::kPlain;
}

struct NamedColor {
  const char* name;
  term::Color color;
};

// The array size is fixed by hand: one larger than the list would leave entries with a null name
// for ParseColor to compare.
constexpr std::array<NamedColor, 24> kColorNames = {{
    {"black", term::colors::kBlack},     {"maroon", term::colors::kMaroon},    {"green", term::colors::kGreen},
    {"olive", term::colors::kOlive},     {"navy", term::colors::kNavy},        {"purple", term::colors::kPurple},
    {"teal", term::colors::kTeal},       {"silver", term::colors::kSilver},    {"gray", term::colors::kGray},
    {"grey", term::colors::kGray},       {"red", term::colors::kRed},          {"lime", term::colors::kLime},
    {"yellow", term::colors::kYellow},   {"blue", term::colors::kBlue},        {"fuchsia", term::colors::kFuchsia},
    {"magenta", term::colors::kFuchsia}, {"aqua", term::colors::kAqua},        {"cyan", term::colors::kAqua},
    {"white", term::colors::kWhite},     {"default", term::colors::kDefault},  {"darkgray", term::colors::kGray},
    {"darkgrey", term::colors::kGray},   {"lightgray", term::colors::kSilver}, {"lightgrey", term::colors::kSilver},
}};

}  // namespace

// The first character picks the form: "#ff8000" gives 255, 128, 0, "007" is palette entry 7, "256"
// fails. Names match in any letter case.
std::optional<term::Color> ParseColor(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name[0] == '#') {
    if (name.size() != 7) return std::nullopt;
    int v[6];
    for (int i = 0; i < 6; i++) {
      v[i] = HexDigit(name[static_cast<size_t>(i) + 1]);
      if (v[i] < 0) return std::nullopt;
    }
    return term::Color::RGB(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
  }
  if (name[0] >= '0' && name[0] <= '9') {
    if (name.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : name) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    return term::Color::Palette(n);
  }
  for (const auto& nc : kColorNames) {
    if (AsciiEqualFold(name, nc.name)) return nc.color;
  }
  return std::nullopt;
}

std::optional<TagChange> ParseTag(std::string_view inside) {
  if (inside.empty()) return std::nullopt;
  std::string_view parts[3];
  int n = 0;
  size_t start = 0;
  // The end of the string acts as a last separator, so "red::b" fills the parts "red", "" and "b".
  // A lone ":" gives two empty parts: a valid tag that changes nothing and is not shown.
  for (size_t i = 0; i <= inside.size(); i++) {
    if (i == inside.size() || inside[i] == ':') {
      // Tested before the write, so a fourth part rejects the tag instead of running past the
      // array.
      if (n == 3) return std::nullopt;
      parts[n++] = inside.substr(start, i - start);
      start = i + 1;
    }
  }
  TagChange ch;
  // Returns false only for a colour that does not parse; an empty part leaves kKeep in place.
  auto color = [](std::string_view p, TagChange::Part& part, term::Color& c) {
    if (p.empty()) return true;
    if (p == "-") {
      part = TagChange::Part::kReset;
      return true;
    }
    auto parsed = ParseColor(p);
    if (!parsed) return false;
    part = TagChange::Part::kSet;
    c = *parsed;
    return true;
  };
  if (!color(parts[0], ch.fg, ch.fg_color)) return std::nullopt;
  if (n > 1 && !color(parts[1], ch.bg, ch.bg_color)) return std::nullopt;
  if (n > 2 && !parts[2].empty()) {
    if (parts[2] == "-") {
      ch.attrs = TagChange::Part::kReset;
    } else {
      ch.attrs = TagChange::Part::kSet;
      for (char c : parts[2]) {
        switch (c) {
          case 'b': ch.attr_bits |= term::kAttrBold; break;
          case 'd': ch.attr_bits |= term::kAttrDim; break;
          case 'i': ch.attr_bits |= term::kAttrItalic; break;
          case 'u': ch.attr_bits |= term::kAttrUnderline; break;
          case 'r': ch.attr_bits |= term::kAttrReverse; break;
          // One unknown letter voids the whole tag, so "[red::x]" shows as typed and its colour is
          // not applied.
          default: return std::nullopt;
        }
      }
    }
  }
  return ch;
}

term::Style TagChange::Apply(term::Style current, term::Style base) const {
  term::Style s = current;
  if (fg == Part::kReset) s.fg = base.fg;
  if (fg == Part::kSet) s.fg = fg_color;
  if (bg == Part::kReset) s.bg = base.bg;
  if (bg == Part::kSet) s.bg = bg_color;
  if (attrs == Part::kReset) s.attrs = base.attrs;
  // The set replaces the current attributes: "[::u]" after "[::b]" leaves underline without bold.
  if (attrs == Part::kSet) s.attrs = attr_bits;
  return s;
}

// Text tokens are views into the tokenizer's input, which must outlive them. Each successful call
// moves pos_ forward, so loops over Next end.
bool TagTokenizer::Next(TagToken& out) {
  if (pos_ >= s_.size()) return false;
  if (!tags_) {
    out = TagToken{false, s_.substr(pos_), {}};
    pos_ = s_.size();
    return true;
  }
  if (s_[pos_] == '[') {
    std::string_view inside;
    size_t end;
    switch (ScanBracket(s_, pos_, inside, end)) {
      case Bracket::kTag:
        if (auto ch = ParseTag(inside)) {
          out = TagToken{true, {}, *ch};
          pos_ = end;
          return true;
        }
        break;
      case Bracket::kEscaped:
        // "[word[]" shows "[word" now and "]" as the next token.
        out = TagToken{false, s_.substr(pos_, inside.size() + 1), {}};
        // For "[red[]" end is 6: the token is "[red" and pos_ becomes 5, the closing "]", which
        // skips the inner "[".
        pos_ = end - 1;
        return true;
      case Bracket::kPlain: break;
    }
    // A bracket that starts nothing: it and the tag characters after it are
    // plain text.
    out = TagToken{false, s_.substr(pos_, 1 + inside.size()), {}};
    pos_ += 1 + inside.size();
    return true;
  }
  size_t next = s_.find('[', pos_);
  if (next == std::string_view::npos) next = s_.size();
  out = TagToken{false, s_.substr(pos_, next - pos_), {}};
  pos_ = next;
  return true;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '[') {
      size_t next = s.find('[', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    std::string_view inside;
    size_t end;
    // Each escaped run grows by one character, "[red]" to "[red[]". Text already in that form
    // becomes "[red[[]": the first bracket is copied, then its "[]" is escaped as an empty run,
    // and the result shows "[red[]" again.
    if (ScanBracket(s, i, inside, end) == Bracket::kTag) {
      // Escape every bracketed run, tag or not: the escaped form shows the
      // same text whatever the tokenizer thinks of the inside.
      out.push_back('[');
      out.append(inside);
      out.append("[]");
      i = end;
    } else {
      // A following "[]" (the escape form) is escaped when the scan reaches
      // it.
      out.push_back('[');
      i++;
    }
  }
  return out;
}

// Escaped brackets come out in their shown form, so this also undoes Escape.
std::string StripTags(std::string_view s) {
  std::string out;
  TagTokenizer tok(s);
  TagToken t;
  while (tok.Next(t)) {
    if (!t.is_tag) out.append(t.text);
  }
  return out;
}

int TaggedWidth(std::string_view s, bool tags) {
  int w = 0;
  TagTokenizer tok(s, tags);
  TagToken t;
  while (tok.Next(t)) {
    if (!t.is_tag) w += StringWidth(t.text);
  }
  return w;
}

}  // namespace bl::tui
