#include "config/os_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <type_traits>

namespace bl::config {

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
  std::string text = pick(strerror_r(err, buf, sizeof buf));
  if (!text.empty() && text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

PathError::PathError(std::string op, std::string path, int err)
    : ErrorNode(fmt::format("{} {}: {}", op, path, ErrnoText(err))),
      op_(std::move(op)),
      path_(std::move(path)),
      errno_(err) {}

Error OSError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

}  // namespace bl::config
