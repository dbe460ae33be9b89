// The sniffer and the ID3 size reader over arbitrary heads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "decode/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> head(data, size);
  std::string_view v = bl::decode::SniffStreamFormat(head);
  bl::decode::Id3Size t = bl::decode::Id3TagSize(head);
  if (t.ok && (t.size < 10 || t.size > (int64_t{1} << 28) + 9)) std::abort();
  if (v == bl::decode::kFormatFLAC) {
    // FLAC only with the signature at the start or right behind a tag.
    bool at_start = size >= 4 && std::memcmp(data, "fLaC", 4) == 0;
    bool after_tag = size >= 3 && std::memcmp(data, "ID3", 3) == 0 && t.ok &&
                     static_cast<uint64_t>(t.size) + 4 <= size && std::memcmp(data + t.size, "fLaC", 4) == 0;
    if (!at_start && !after_tag) std::abort();
  } else if (v.empty()) {
    if (size >= 3 && std::memcmp(data, "ID3", 3) == 0) std::abort();
  } else if (v != bl::decode::kFormatMP3) {
    std::abort();
  }
  return 0;
}
