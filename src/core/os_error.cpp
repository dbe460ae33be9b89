#include "core/os_error.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

namespace bl {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  auto pick = [&](auto r) -> std::string {
    if constexpr (std::is_same_v<decltype(r), char*>) {
      return r;
    } else {
      return r == 0 ? std::string(buf) : fmt::format("errno {}", err);
    }
  };
  return pick(strerror_r(err, buf, sizeof buf));
}

}  // namespace bl
