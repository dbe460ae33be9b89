// Inline colour tags: "[fg:bg:attrs]" inside a text changes the style of what
// follows. A part left empty keeps its current value, "-" puts back the
// widget's own value. Colours are names ("red", "gray", "white", ...), a
// palette number 0-255 or "#rrggbb"; attributes are letters: b bold, d dim,
// i italic, u underline, r reverse. "[red::b]", "[-]", "[::-]", "[-::-]".
//
// Anything between brackets that is not a valid tag shows as typed. To show a
// bracketed word that would be a tag, write "[" + word + "[]": "[red[]" shows
// "[red]". Escape does that to any text.
//
// One tokenizer serves drawing, measuring, stripping and escaping, so the
// width of a text never disagrees with what is drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "term/screen.h"

namespace bl::tui {

// One style change, as written in a tag.
struct TagChange {
  enum class Part : uint8_t { kKeep, kReset, kSet };
  Part fg = Part::kKeep;
  term::Color fg_color;
  Part bg = Part::kKeep;
  term::Color bg_color;
  Part attrs = Part::kKeep;
  uint8_t attr_bits = 0;

  // The style after this change; base gives the values "-" puts back.
  term::Style Apply(term::Style current, term::Style base) const;
};

// Parses the inside of a tag ("red::b"); empty when it is not a valid tag.
std::optional<TagChange> ParseTag(std::string_view inside);

// A colour by name, palette number or #rrggbb; empty when unknown.
std::optional<term::Color> ParseColor(std::string_view name);

struct TagToken {
  bool is_tag = false;
  std::string_view text;  // the text to show (is_tag false)
  TagChange change;       // the change (is_tag true)
};

// Splits tagged text into runs of literal text and style changes. With tags
// off the whole text is one literal run.
class TagTokenizer {
 public:
  explicit TagTokenizer(std::string_view text, bool tags = true) : s_(text), tags_(tags) {}
  // The next token; false at the end.
  bool Next(TagToken& out);

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool tags_;
};

// Text that shows exactly s in a tag-interpreting view.
std::string Escape(std::string_view s);

// The text that is shown, without the tags.
std::string StripTags(std::string_view s);

// Cells the text takes on screen (tags take none).
int TaggedWidth(std::string_view s, bool tags = true);

}  // namespace bl::tui
