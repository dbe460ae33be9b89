// Server answers over arbitrary bytes: decoding the envelope and the largest
// payloads must never crash, and every text it keeps must be valid UTF-8.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/utf8_decode.h"
#include "subsonic/decode.h"
#include "subsonic/record_fields.h"

namespace {

using namespace bl::subsonic;

void Check(const std::string& s) {
  if (!bl::ValidUTF8(s)) std::abort();
}

void Check(const Song& s) {
  for (const auto* t : {&s.ID, &s.Title, &s.Album, &s.Artist, &s.Genre}) Check(*t);
}

template <class P>
json::Response Decode(const std::string& padded, size_t len, P* out) {
  json::PayloadOf<P> dest;
  json::Response r = json::decodeResponse(padded.data(), len, &dest);
  if (r.envelope.error) Check(r.envelope.error->message);
  *out = std::move(dest.value);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string padded(reinterpret_cast<const char*>(data), size);
  padded.resize(size + simdjson::SIMDJSON_PADDING, '\0');
  json::ArtistsPayload artists;
  if (Decode(padded, size, &artists).kind == json::Response::kOK && artists.artists) {
    for (const auto& idx : artists.artists->Index) {
      Check(idx.Name);
      for (const auto& a : idx.Artist) Check(a.Name);
    }
  }
  json::AlbumPayload album;
  if (Decode(padded, size, &album).kind == json::Response::kOK && album.album) {
    Check(album.album->Name);
    for (const auto& s : album.album->Songs) Check(s);
  }
  json::PlaylistPayload playlist;
  if (Decode(padded, size, &playlist).kind == json::Response::kOK && playlist.playlist) {
    for (const auto& s : playlist.playlist->Entry) Check(s);
  }
  json::SearchPayload search;
  if (Decode(padded, size, &search).kind == json::Response::kOK && search.searchResult3) {
    for (const auto& s : search.searchResult3->Songs) Check(s);
  }
  return 0;
}
