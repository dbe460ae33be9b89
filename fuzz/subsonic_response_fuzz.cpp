// Server answers over arbitrary bytes: decoding the envelope and every
// payload the client knows must never crash, every text it keeps must be
// valid UTF-8, and the server's error message, once made terminal-safe,
// holds no control character and stays short.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sanitize.h"
#include "core/utf8_decode.h"
#include "subsonic/decode.h"
#include "subsonic/record_fields.h"

namespace {

using namespace bl::subsonic;

// Every Check overload walks its record down to this one, and the abort is what the fuzzer
// registers as a failure. Each overload calls only those above it, so strings, songs, albums and
// artists have to stay declared in that order.
void Check(const std::string& s) {
  if (!bl::ValidUTF8(s)) std::abort();
}

void Check(const Song& s) {
  for (const auto* t : {&s.id, &s.title, &s.album, &s.album_id, &s.artist, &s.artist_id, &s.genre}) Check(*t);
}

void Check(const Album& a) {
  for (const auto* t : {&a.id, &a.name, &a.artist, &a.artist_id, &a.genre}) Check(*t);
  for (const auto& s : a.songs) Check(s);
}

void Check(const Artist& a) {
  Check(a.id);
  Check(a.name);
  for (const auto& al : a.albums) Check(al);
}

void Check(const Playlist& p) {
  for (const auto* t : {&p.id, &p.name, &p.owner, &p.created, &p.changed}) Check(*t);
  for (const auto& s : p.entry) Check(s);
}

// What may reach a terminal from the server's message.
void CheckTerminalSafe(const std::string& message) {
  std::string safe = bl::SanitizeServerText(message);
  if (!bl::ValidUTF8(safe) || safe.size() > bl::kServerExcerptLimit + 3) std::abort();
  // The bytes are read as unsigned: where plain char is signed, 0xC3 would be -61, fall below 0x20
  // and abort on valid multi-byte text.
  for (unsigned char c : safe) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  // U+009B, the one-character form of Escape [, and U+202E, which reverses text direction, are
  // encoded entirely in bytes from 0x80 up, so the loop above lets them pass.
  if (safe.find("\xC2\x9B") != std::string::npos || safe.find("\xE2\x80\xAE") != std::string::npos) std::abort();
}

// Fills *out whatever the outcome, so a caller has to see kOK in the returned response before it
// reads the payload.
template <class P>
json::Response Decode(const std::string& padded, size_t len, P* out) {
  json::PayloadOf<P> dest;
  json::Response r = json::DecodeResponse(padded.data(), len, &dest);
  // The envelope's texts are checked before the caller looks at the kind, so an answer whose
  // payload is then ignored is still held to the UTF-8 rule.
  if (r.envelope.error) {
    Check(r.envelope.error->message);
    CheckTerminalSafe(r.envelope.error->message);
  }
  Check(r.envelope.status);
  *out = std::move(dest.value);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string padded(reinterpret_cast<const char*>(data), size);
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so the buffer has to
  // be that much longer. Decode still gets the original size: for 10 input bytes it parses 10, and
  // the zeros are not part of the document.
  padded.resize(size + simdjson::SIMDJSON_PADDING, '\0');
  json::ArtistsPayload artists;
  // An answer can be kOK and still lack this payload, so the optional is tested before it is
  // dereferenced.
  if (Decode(padded, size, &artists).kind == json::Response::kOK && artists.artists) {
    Check(artists.artists->ignored_articles);
    for (const auto& idx : artists.artists->index) {
      Check(idx.name);
      for (const auto& a : idx.artist) Check(a);
    }
  }
  json::ArtistPayload artist;
  if (Decode(padded, size, &artist).kind == json::Response::kOK && artist.artist) Check(*artist.artist);
  json::AlbumPayload album;
  if (Decode(padded, size, &album).kind == json::Response::kOK && album.album) Check(*album.album);
  json::SearchPayload search;
  if (Decode(padded, size, &search).kind == json::Response::kOK && search.search_result3) {
    for (const auto& a : search.search_result3->artist) Check(a);
    for (const auto& a : search.search_result3->album) Check(a);
    for (const auto& s : search.search_result3->songs) Check(s);
  }
  json::PlaylistsPayload playlists;
  if (Decode(padded, size, &playlists).kind == json::Response::kOK && playlists.playlists) {
    for (const auto& p : playlists.playlists->playlist) Check(p);
  }
  json::PlaylistPayload playlist;
  if (Decode(padded, size, &playlist).kind == json::Response::kOK && playlist.playlist) Check(*playlist.playlist);
  json::ExtensionsPayload extensions;
  if (Decode(padded, size, &extensions).kind == json::Response::kOK) {
    // The list is a plain member here, not an optional, so an answer without extensions simply
    // runs no iteration.
    for (const auto& e : extensions.open_subsonic_extensions) Check(e.name);
  }
  return 0;
}
