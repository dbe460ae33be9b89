// The system's wording of an errno value, safe to ask from any thread
// (std::strerror may share one buffer between threads).
#pragma once

#include <string>

namespace bl {

// The description exactly as the C library words it ("No such file or
// directory"), or "errno <n>" when it has none to give.
std::string ErrnoText(int err);

}  // namespace bl
