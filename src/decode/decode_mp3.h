// The MP3 decoder behind PcmDecoder (libmpg123 over our reader).
#pragma once

#include <memory>

#include "core/reader.h"
#include "core/result.h"
#include "decode/decode.h"

namespace bl::decode {

// An MP3 decoder over src, read from its current position. seeker, when not
// null, is src's seeking side and libmpg123 may use it. owned is kept alive
// with the decoder (a look-ahead buffer that src may be). The error is the
// decoder's own, without a prefix.
// fixed, when given, is the stream's layout as already known (a decoder
// opened part-way cannot learn it).
Result<std::unique_ptr<PcmDecoder>> NewMP3Decoder(bl::Reader& src, bl::Seeker* seeker,
                                                  std::unique_ptr<bl::Reader> owned = nullptr,
                                                  std::optional<Mp3Layout> fixed = std::nullopt);

}  // namespace bl::decode
