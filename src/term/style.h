// Colours and text styles of screen cells.
#pragma once

#include <cstdint>

namespace bl::term {

// A colour is the terminal's default, one of the 256 palette entries (0-15
// are the classic sixteen), or a 24-bit RGB value. RGB colours are sent as
// such only to terminals that say they support them; elsewhere they are
// mapped to the nearest palette entry.
class Color {
 public:
  enum class Kind : uint8_t { kDefault, kPalette, kRGB };

  constexpr Color() = default;  // the terminal's default
  static constexpr Color Default() { return Color(); }
  static constexpr Color Palette(int index) { return Color(Kind::kPalette, static_cast<uint32_t>(index & 0xff)); }
  static constexpr Color RGB(int r, int g, int b) {
    return Color(Kind::kRGB, (static_cast<uint32_t>(r & 0xff) << 16) | (static_cast<uint32_t>(g & 0xff) << 8) |
                                 static_cast<uint32_t>(b & 0xff));
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool IsDefault() const { return kind_ == Kind::kDefault; }
  // Palette index (kPalette) or 0xRRGGBB (kRGB); 0 for the default colour.
  constexpr uint32_t value() const { return value_; }
  constexpr int R() const { return static_cast<int>((value_ >> 16) & 0xff); }
  constexpr int G() const { return static_cast<int>((value_ >> 8) & 0xff); }
  constexpr int B() const { return static_cast<int>(value_ & 0xff); }

  friend constexpr bool operator==(Color a, Color b) = default;

 private:
  constexpr Color(Kind k, uint32_t v) : kind_(k), value_(v) {}
  Kind kind_ = Kind::kDefault;
  uint32_t value_ = 0;
};

namespace colors {
inline constexpr Color kDefault = Color::Default();
inline constexpr Color kBlack = Color::Palette(0);
inline constexpr Color kMaroon = Color::Palette(1);
inline constexpr Color kGreen = Color::Palette(2);
inline constexpr Color kOlive = Color::Palette(3);
inline constexpr Color kNavy = Color::Palette(4);
inline constexpr Color kPurple = Color::Palette(5);
inline constexpr Color kTeal = Color::Palette(6);
inline constexpr Color kSilver = Color::Palette(7);
inline constexpr Color kGray = Color::Palette(8);
inline constexpr Color kRed = Color::Palette(9);
inline constexpr Color kLime = Color::Palette(10);
inline constexpr Color kYellow = Color::Palette(11);
inline constexpr Color kBlue = Color::Palette(12);
inline constexpr Color kFuchsia = Color::Palette(13);
inline constexpr Color kAqua = Color::Palette(14);
inline constexpr Color kWhite = Color::Palette(15);
}  // namespace colors

enum Attr : uint8_t {
  kAttrNone = 0,
  kAttrBold = 1 << 0,
  kAttrDim = 1 << 1,
  kAttrItalic = 1 << 2,
  kAttrUnderline = 1 << 3,
  kAttrReverse = 1 << 4,
};

struct Style {
  Color fg;
  Color bg;
  uint8_t attrs = kAttrNone;

  constexpr Style Foreground(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style Background(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style With(uint8_t a, bool on = true) const {
    Style s = *this;
    s.attrs = on ? static_cast<uint8_t>(s.attrs | a) : static_cast<uint8_t>(s.attrs & ~a);
    return s;
  }
  constexpr Style Bold(bool on = true) const { return With(kAttrBold, on); }
  constexpr Style Dim(bool on = true) const { return With(kAttrDim, on); }
  constexpr Style Italic(bool on = true) const { return With(kAttrItalic, on); }
  constexpr Style Underline(bool on = true) const { return With(kAttrUnderline, on); }
  constexpr Style Reverse(bool on = true) const { return With(kAttrReverse, on); }
  constexpr bool Has(uint8_t a) const { return (attrs & a) == a; }

  friend constexpr bool operator==(const Style& a, const Style& b) = default;
};

}  // namespace bl::term
