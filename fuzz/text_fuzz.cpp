// The text path over hostile UTF-8: quoting, the terminal-safe form of
// server text, grapheme clusters and widths, and colour tags. Nothing may
// crash, quoting and sanitising must give valid UTF-8 without a control
// byte, widths must add up cluster by cluster, truncation must stay within
// its width, and escaped text must show exactly itself in a tagged view.
// (Its width in a tagged view is not checked against StringWidth: a cluster
// that a tag boundary splits is measured in two parts.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/quote.h"
#include "core/sanitize.h"
#include "core/utf8_decode.h"
#include "core/width.h"
#include "tui/tags.h"

namespace {

void NoControls(const std::string& s) {
  if (!bl::ValidUTF8(s)) std::abort();
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  NoControls(bl::Quote(s));
  std::string safe = bl::SanitizeServerText(s);
  NoControls(safe);
  if (safe.size() > bl::kServerExcerptLimit + 3) std::abort();
  if (bl::ValidUTF8(s) && s.size() <= bl::kServerExcerptLimit && safe.size() < s.size()) std::abort();

  int total = 0;
  for (std::string_view rest = s; !rest.empty();) {
    bl::Cluster c = bl::NextCluster(rest);
    if (c.bytes == 0 || c.bytes > rest.size() || c.width < 0 || c.width > 2) std::abort();
    total += c.width;
    rest.remove_prefix(c.bytes);
  }
  if (total != bl::StringWidth(s)) std::abort();
  for (int w : {0, 1, 2, 5, 40}) {
    std::string_view cut = bl::TruncateToWidth(s, w);
    if (cut.data() != s.data() || cut.size() > s.size() || bl::StringWidth(cut) > w) std::abort();
  }

  (void)bl::tui::StripTags(s);
  (void)bl::tui::TaggedWidth(s);
  std::string escaped = bl::tui::Escape(s);
  if (bl::tui::StripTags(escaped) != s) std::abort();
  return 0;
}
