#include <fmt/format.h>

#include "core/quote.h"
#include "subsonic/client.h"
#include "subsonic/record_fields.h"

namespace bl::subsonic {

bl::Result<std::optional<Artists>> Client::GetArtists(const bl::Context& ctx) const {
  json::PayloadOf<json::ArtistsPayload> p;
  if (auto err = call(ctx, "getArtists", {}, &p)) return err;
  return std::move(p.value.artists);
}

bl::Result<std::optional<Artist>> Client::GetArtist(const bl::Context& ctx, std::string_view id) const {
  json::PayloadOf<json::ArtistPayload> p;
  if (auto err = call(ctx, "getArtist", {{"id", {std::string(id)}}}, &p)) return err;
  return std::move(p.value.artist);
}

bl::Result<std::optional<Album>> Client::GetAlbum(const bl::Context& ctx, std::string_view id) const {
  json::PayloadOf<json::AlbumPayload> p;
  if (auto err = call(ctx, "getAlbum", {{"id", {std::string(id)}}}, &p)) return err;
  return std::move(p.value.album);
}

bl::Result<std::optional<SearchResult3>> Client::Search3(const bl::Context& ctx, std::string_view query) const {
  json::PayloadOf<json::SearchPayload> p;
  Params params = {
      {"query", {std::string(query)}},
      {"artistCount", {"20"}},
      {"albumCount", {"20"}},
      {"songCount", {"100"}},
  };
  if (auto err = call(ctx, "search3", std::move(params), &p)) return err;
  return std::move(p.value.searchResult3);
}

bl::Result<std::vector<Playlist>> Client::GetPlaylists(const bl::Context& ctx) const {
  json::PayloadOf<json::PlaylistsPayload> p;
  if (auto err = call(ctx, "getPlaylists", {}, &p)) return err;
  if (!p.value.playlists) return std::vector<Playlist>{};
  return std::move(p.value.playlists->Playlist);
}

bl::Result<Playlist> Client::GetPlaylist(const bl::Context& ctx, std::string_view id) const {
  json::PayloadOf<json::PlaylistPayload> p;
  if (auto err = call(ctx, "getPlaylist", {{"id", {std::string(id)}}}, &p)) return err;
  if (!p.value.playlist) return bl::Errorf("getPlaylist: no playlist returned for {}", Quote(id));
  return std::move(*p.value.playlist);
}

bl::Result<bool> Client::SupportsAPIKeyAuth(const bl::Context& ctx) const {
  json::PayloadOf<json::ExtensionsPayload> p;
  if (auto err = call(ctx, "getOpenSubsonicExtensions", {}, &p)) return err;
  for (const auto& ext : p.value.openSubsonicExtensions) {
    if (ext.Name == "apiKeyAuthentication") return true;
  }
  return false;
}

}  // namespace bl::subsonic
