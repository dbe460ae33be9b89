// Text that came from a server, made safe to write to a terminal. A hostile
// server must not be able to move the cursor, set the window title, recolour
// the screen, reorder what the user reads or flood standard error; an honest
// server's messages come through unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bl {

// The most bytes of server text one message carries.
inline constexpr size_t kServerExcerptLimit = 512;

// s with every control character (C0, DEL, C1 and so ESC), every
// bidirectional formatting character (embeddings, overrides, isolates and
// marks) and every byte that is not valid UTF-8 written as a visible escape
// (\n, \r, \t, \xNN, \uNNNN), then cut after at most limit bytes, at a
// character boundary, with "…" appended when anything was cut.
std::string SanitizeServerText(std::string_view s, size_t limit = kServerExcerptLimit);

}  // namespace bl
