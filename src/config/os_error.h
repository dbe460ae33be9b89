// A failed file-system call as an error value: "<op> <path>: <reason>".
#pragma once

#include <string>

#include "core/error.h"

namespace bl::config {

// Its text gives the system's reason starting in lower case, like the rest
// of the program's error texts ("permission denied").
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err);
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

bl::Error OSError(std::string op, std::string path, int err);

}  // namespace bl::config
