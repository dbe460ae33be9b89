/*
 * Fetches artists, albums, search results, playlists and the server's extension list. Each fetch
 * puts a typed payload on the stack, hands its address to call with the endpoint name and
 * parameters, and on success moves the decoded record out. An error from call goes back unchanged,
 * except in SupportsTranscodeOffset, which turns it into false. That method alone keeps state
 * between calls, in extensions_ under its mutex.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/quote.h"
#include "subsonic/client.h"
#include "subsonic/extensions_internal.h"
#include "subsonic/record_fields.h"

namespace bl::subsonic {

bl::Result<Artists> Client::GetArtists(const bl::Context& ctx) const {
  json::PayloadOf<json::ArtistsPayload> p;
  if (auto err = call(ctx, "getArtists", {}, &p)) return err;
  // A missing or null "artists" key leaves the optional empty and yields an empty Artists, so
  // callers cannot tell it from an empty library.
  return std::move(p.value.artists).value_or(Artists{});
}

bl::Result<Artist> Client::GetArtist(const bl::Context& ctx, std::string_view id) const {
  json::PayloadOf<json::ArtistPayload> p;
  if (auto err = call(ctx, "getArtist", {{"id", {std::string(id)}}}, &p)) return err;
  return std::move(p.value.artist).value_or(Artist{});
}

bl::Result<Album> Client::GetAlbum(const bl::Context& ctx, std::string_view id) const {
  json::PayloadOf<json::AlbumPayload> p;
  if (auto err = call(ctx, "getAlbum", {{"id", {std::string(id)}}}, &p)) return err;
  return std::move(p.value.album).value_or(Album{});
}

bl::Result<SearchResult3> Client::Search3(const bl::Context& ctx, std::string_view query) const {
  json::PayloadOf<json::SearchPayload> p;
  // At most 20 artists, 20 albums and 100 songs are requested, and no offset is sent.
  Params params = {
      {"query", {std::string(query)}},
      {"artistCount", {"20"}},
      {"albumCount", {"20"}},
      {"songCount", {"100"}},
  };
  if (auto err = call(ctx, "search3", std::move(params), &p)) return err;
  return std::move(p.value.search_result3).value_or(SearchResult3{});
}

bl::Result<std::vector<Playlist>> Client::GetPlaylists(const bl::Context& ctx) const {
  json::PayloadOf<json::PlaylistsPayload> p;
  if (auto err = call(ctx, "getPlaylists", {}, &p)) return err;
  // The optional must be tested before the arrow below, which is undefined on an empty one.
  if (!p.value.playlists) return std::vector<Playlist>{};
  return std::move(p.value.playlists->playlist);
}

bl::Result<Playlist> Client::GetPlaylist(const bl::Context& ctx, std::string_view id) const {
  json::PayloadOf<json::PlaylistPayload> p;
  if (auto err = call(ctx, "getPlaylist", {{"id", {std::string(id)}}}, &p)) return err;
  // Unlike GetArtist and GetAlbum, a missing record is an error here, so an empty Playlist is not
  // mistaken for a real one.
  if (!p.value.playlist) return bl::Errorf("getPlaylist: no playlist returned for {}", Quote(id));
  return std::move(*p.value.playlist);
}

// Asks the server on each call and neither reads nor fills the answer kept in extensions_.
bl::Result<bool> Client::SupportsAPIKeyAuth(const bl::Context& ctx) const {
  json::PayloadOf<json::ExtensionsPayload> p;
  if (auto err = call(ctx, "getOpenSubsonicExtensions", {}, &p)) return err;
  for (const auto& ext : p.value.open_subsonic_extensions) {
    if (ext.name == "apiKeyAuthentication") return true;
  }
  return false;
}

bool Client::SupportsTranscodeOffset(const bl::Context& ctx) const {
  std::lock_guard l(extensions_->mu);
  if (extensions_->transcode_offset) return *extensions_->transcode_offset;
  auto list = GetOpenSubsonicExtensions(ctx);
  if (!list.ok()) {
    // No answer at all: ask again next time. Any answer of the server's,
    // failure included (a server without the extensions), is its word.
    const bl::Error& e = list.error();
    // The rfind with position 0 is a prefix test, so a text starting "getOpenSubsonicExtensions:
    // HTTP 404" counts as an answer. Rewording that error changes which failures are remembered.
    bool answered = e.As<Error>() != nullptr || e.Text().rfind("getOpenSubsonicExtensions: HTTP ", 0) == 0;
    if (!answered) return false;
    extensions_->transcode_offset = false;
    return false;
  }
  // An empty list also gives false, and that false is kept.
  bool has = std::any_of(list->begin(), list->end(), [](const auto& e) { return e.name == "transcodeOffset"; });
  extensions_->transcode_offset = has;
  return has;
}

bl::Result<std::vector<OpenSubsonicExtension>> Client::GetOpenSubsonicExtensions(const bl::Context& ctx) const {
  json::PayloadOf<json::ExtensionsPayload> p;
  if (auto err = call(ctx, "getOpenSubsonicExtensions", {}, &p)) return err;
  return std::move(p.value.open_subsonic_extensions);
}

}  // namespace bl::subsonic
