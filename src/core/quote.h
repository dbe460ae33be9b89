#pragma once

#include <string>
#include <string_view>

namespace bl {

// Quote returns s in double quotes with the escapes Go's %q uses: \" and \\,
// \a \b \f \n \r \t \v, \xNN for bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for runes that are not printable; printable Unicode is kept.
std::string Quote(std::string_view s);

}  // namespace bl
