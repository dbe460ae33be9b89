// The JSON keys of the library records, listed once per record, and the
// payload records each library call decodes from "subsonic-response".
#pragma once

#include <optional>
#include <vector>

#include "subsonic/decode.h"
#include "subsonic/records.h"

namespace bl::subsonic::json {

template <>
struct Fields<Song> {
  static constexpr std::array<Field<Song>, 11> list = {
      F<&Song::ID>("id"),           F<&Song::Title>("title"),       F<&Song::Album>("album"),
      F<&Song::AlbumID>("albumId"), F<&Song::Artist>("artist"),     F<&Song::ArtistID>("artistId"),
      F<&Song::Track>("track"),     F<&Song::Duration>("duration"), F<&Song::Bitrate>("bitrate"),
      F<&Song::Year>("year"),       F<&Song::Genre>("genre"),
  };
};

template <>
struct Fields<Album> {
  static constexpr std::array<Field<Album>, 9> list = {
      F<&Album::ID>("id"),
      F<&Album::Name>("name"),
      F<&Album::Artist>("artist"),
      F<&Album::ArtistID>("artistId"),
      F<&Album::Year>("year"),
      F<&Album::SongCount>("songCount"),
      F<&Album::Duration>("duration"),
      F<&Album::Genre>("genre"),
      F<&Album::Songs>("song"),
  };
};

template <>
struct Fields<Artist> {
  static constexpr std::array<Field<Artist>, 4> list = {
      F<&Artist::ID>("id"),
      F<&Artist::Name>("name"),
      F<&Artist::AlbumCount>("albumCount"),
      F<&Artist::Albums>("album"),
  };
};

template <>
struct Fields<ArtistIndex> {
  static constexpr std::array<Field<ArtistIndex>, 2> list = {
      F<&ArtistIndex::Name>("name"),
      F<&ArtistIndex::Artist>("artist"),
  };
};

template <>
struct Fields<Artists> {
  static constexpr std::array<Field<Artists>, 2> list = {
      F<&Artists::IgnoredArticles>("ignoredArticles"),
      F<&Artists::Index>("index"),
  };
};

template <>
struct Fields<Playlist> {
  static constexpr std::array<Field<Playlist>, 9> list = {
      F<&Playlist::ID>("id"),           F<&Playlist::Name>("name"),           F<&Playlist::Owner>("owner"),
      F<&Playlist::Public>("public"),   F<&Playlist::SongCount>("songCount"), F<&Playlist::Duration>("duration"),
      F<&Playlist::Created>("created"), F<&Playlist::Changed>("changed"),     F<&Playlist::Entry>("entry"),
  };
};

template <>
struct Fields<Playlists> {
  static constexpr std::array<Field<Playlists>, 1> list = {F<&Playlists::Playlist>("playlist")};
};

template <>
struct Fields<SearchResult3> {
  static constexpr std::array<Field<SearchResult3>, 3> list = {
      F<&SearchResult3::Artist>("artist"),
      F<&SearchResult3::Album>("album"),
      F<&SearchResult3::Songs>("song"),
  };
};

template <>
struct Fields<OpenSubsonicExtension> {
  static constexpr std::array<Field<OpenSubsonicExtension>, 2> list = {
      F<&OpenSubsonicExtension::Name>("name"),
      F<&OpenSubsonicExtension::Versions>("versions"),
  };
};

// The payload of each call: one key of the "subsonic-response" object.
struct ArtistsPayload {
  std::optional<Artists> artists;
};
struct ArtistPayload {
  std::optional<Artist> artist;
};
struct AlbumPayload {
  std::optional<Album> album;
};
struct SearchPayload {
  std::optional<SearchResult3> searchResult3;
};
struct PlaylistsPayload {
  std::optional<Playlists> playlists;
};
struct PlaylistPayload {
  std::optional<Playlist> playlist;
};
struct ExtensionsPayload {
  std::vector<OpenSubsonicExtension> openSubsonicExtensions;
};

template <>
struct Fields<ArtistsPayload> {
  static constexpr std::array<Field<ArtistsPayload>, 1> list = {F<&ArtistsPayload::artists>("artists")};
};
template <>
struct Fields<ArtistPayload> {
  static constexpr std::array<Field<ArtistPayload>, 1> list = {F<&ArtistPayload::artist>("artist")};
};
template <>
struct Fields<AlbumPayload> {
  static constexpr std::array<Field<AlbumPayload>, 1> list = {F<&AlbumPayload::album>("album")};
};
template <>
struct Fields<SearchPayload> {
  static constexpr std::array<Field<SearchPayload>, 1> list = {F<&SearchPayload::searchResult3>("searchResult3")};
};
template <>
struct Fields<PlaylistsPayload> {
  static constexpr std::array<Field<PlaylistsPayload>, 1> list = {F<&PlaylistsPayload::playlists>("playlists")};
};
template <>
struct Fields<PlaylistPayload> {
  static constexpr std::array<Field<PlaylistPayload>, 1> list = {F<&PlaylistPayload::playlist>("playlist")};
};
template <>
struct Fields<ExtensionsPayload> {
  static constexpr std::array<Field<ExtensionsPayload>, 1> list = {
      F<&ExtensionsPayload::openSubsonicExtensions>("openSubsonicExtensions")};
};

}  // namespace bl::subsonic::json
