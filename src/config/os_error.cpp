/*
 * Builds the error's text once, at construction, and keeps operation, path and errno beside it for
 * callers.
 */
#include "config/os_error.h"

#include <fmt/format.h>

#include <cctype>

#include "core/os_error.h"

namespace bl::config {

namespace {

std::string LowerErrnoText(int err) {
  std::string text = bl::ErrnoText(err);
  // Only a capital followed by a small letter is lowered: "Permission denied" changes, "RPC ..."
  // does not.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

// The base is initialised before the members, so op and path are formatted before they are moved
// from.
PathError::PathError(std::string op, std::string path, int err)
    : ErrorNode(fmt::format("{} {}: {}", op, path, LowerErrnoText(err))),
      op_(std::move(op)),
      path_(std::move(path)),
      errno_(err) {}

Error OSError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

}  // namespace bl::config
