// The configuration reader over arbitrary bytes: it must never crash, and
// whatever it accepts must survive being written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/config_json.h"

namespace {

bool Same(const bl::config::Config& a, const bl::config::Config& b) {
  return a.url == b.url && a.username == b.username && a.password == b.password &&
         a.password_source == b.password_source && a.bitrate == b.bitrate && a.format == b.format && a.mouse == b.mouse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bl::config::Config c;
  if (bl::config::Unmarshal(in, &c)) return 0;
  // The writer replaces invalid UTF-8, so compare after one normalising trip.
  bl::config::Config once;
  if (bl::config::Unmarshal(bl::config::Marshal(c), &once)) std::abort();
  bl::config::Config twice;
  if (bl::config::Unmarshal(bl::config::Marshal(once), &twice)) std::abort();
  if (!Same(once, twice)) std::abort();
  return 0;
}
