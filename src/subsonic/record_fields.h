// The JSON keys of the library records, listed once per record, and the
// payload records each library call decodes from "subsonic-response".
#pragma once

#include <optional>
#include <vector>

#include "subsonic/decode.h"
#include "subsonic/records.h"

namespace bl::subsonic::json {

// This specialisation makes Song satisfy Record, which sends DecodeValue to DecodeRecord. A
// record's table has to come before the tables of records that contain it, hence Song, Album,
// Artist, ArtistIndex, Artists.
template <>
struct Fields<Song> {
  // The array size must equal the number of entries. Too small does not compile, but too large
  // does, leaving entries with an empty key and a null decode pointer.
  static constexpr std::array<Field<Song>, 11> kList = {
      F<&Song::id>("id"),           F<&Song::title>("title"),
      F<&Song::album>("album"),     F<&Song::album_id>("albumId"),
      F<&Song::artist>("artist"),   F<&Song::artist_id>("artistId"),
      F<&Song::track>("track"),     F<&Song::duration>("duration"),
      F<&Song::bitrate>("bitrate"), F<&Song::year>("year"),
      F<&Song::genre>("genre"),
  };
};

template <>
struct Fields<Album> {
  // The key "song" is singular though it fills the list songs. If the third song has a bad track,
  // the error path runs through "song", index 2 and "track".
  static constexpr std::array<Field<Album>, 9> kList = {
      F<&Album::id>("id"),
      F<&Album::name>("name"),
      F<&Album::artist>("artist"),
      F<&Album::artist_id>("artistId"),
      F<&Album::year>("year"),
      F<&Album::song_count>("songCount"),
      F<&Album::duration>("duration"),
      F<&Album::genre>("genre"),
      F<&Album::songs>("song"),
  };
};

template <>
struct Fields<Artist> {
  // album_count comes from its own key and is not checked against the size of albums, so it can be
  // 12 while albums is empty.
  static constexpr std::array<Field<Artist>, 4> kList = {
      F<&Artist::id>("id"),
      F<&Artist::name>("name"),
      F<&Artist::album_count>("albumCount"),
      F<&Artist::albums>("album"),
  };
};

template <>
struct Fields<ArtistIndex> {
  static constexpr std::array<Field<ArtistIndex>, 2> kList = {
      F<&ArtistIndex::name>("name"),
      F<&ArtistIndex::artist>("artist"),
  };
};

template <>
struct Fields<Artists> {
  // Artists sit two lists deep: each element of "index" is an ArtistIndex with its own "artist"
  // list.
  static constexpr std::array<Field<Artists>, 2> kList = {
      F<&Artists::ignored_articles>("ignoredArticles"),
      F<&Artists::index>("index"),
  };
};

template <>
struct Fields<Playlist> {
  // Songs under "entry" are decoded with the same table as an album's songs, so a key added to
  // Song takes effect in both.
  static constexpr std::array<Field<Playlist>, 9> kList = {
      F<&Playlist::id>("id"),
      F<&Playlist::name>("name"),
      F<&Playlist::owner>("owner"),
      F<&Playlist::Public>("public"),
      F<&Playlist::song_count>("songCount"),
      F<&Playlist::duration>("duration"),
      F<&Playlist::created>("created"),
      F<&Playlist::changed>("changed"),
      F<&Playlist::entry>("entry"),
  };
};

template <>
struct Fields<Playlists> {
  // A wrapper object around the list, which GetPlaylists strips before returning.
  static constexpr std::array<Field<Playlists>, 1> kList = {F<&Playlists::playlist>("playlist")};
};

template <>
struct Fields<SearchResult3> {
  static constexpr std::array<Field<SearchResult3>, 3> kList = {
      F<&SearchResult3::artist>("artist"),
      F<&SearchResult3::album>("album"),
      F<&SearchResult3::songs>("song"),
  };
};

template <>
struct Fields<OpenSubsonicExtension> {
  // versions is a list of integers, so one element such as "1" in quotes fails the whole extension
  // list.
  static constexpr std::array<Field<OpenSubsonicExtension>, 2> kList = {
      F<&OpenSubsonicExtension::name>("name"),
      F<&OpenSubsonicExtension::versions>("versions"),
  };
};

// The payload of each call: one key of the "subsonic-response" object.
struct ArtistsPayload {
  // Empty when the key is missing or null, set when an object arrives, even one without fields.
  std::optional<Artists> artists;
};
struct ArtistPayload {
  std::optional<Artist> artist;
};
struct AlbumPayload {
  std::optional<Album> album;
};
struct SearchPayload {
  std::optional<SearchResult3> search_result3;
};
struct PlaylistsPayload {
  std::optional<Playlists> playlists;
};
struct PlaylistPayload {
  // GetPlaylist relies on this being optional to report a playlist that was not returned.
  std::optional<Playlist> playlist;
};
struct ExtensionsPayload {
  // A plain list rather than an optional, so a missing key, null and [] all read as no extensions.
  std::vector<OpenSubsonicExtension> open_subsonic_extensions;
};

template <>
struct Fields<ArtistsPayload> {
  // The response object's other keys, such as "status", match nothing here and are skipped;
  // Envelope has its own table for them.
  static constexpr std::array<Field<ArtistsPayload>, 1> kList = {F<&ArtistsPayload::artists>("artists")};
};
template <>
struct Fields<ArtistPayload> {
  static constexpr std::array<Field<ArtistPayload>, 1> kList = {F<&ArtistPayload::artist>("artist")};
};
template <>
struct Fields<AlbumPayload> {
  static constexpr std::array<Field<AlbumPayload>, 1> kList = {F<&AlbumPayload::album>("album")};
};
template <>
struct Fields<SearchPayload> {
  // The key differs from the endpoint name: search3 answers under "searchResult3".
  static constexpr std::array<Field<SearchPayload>, 1> kList = {F<&SearchPayload::search_result3>("searchResult3")};
};
template <>
struct Fields<PlaylistsPayload> {
  static constexpr std::array<Field<PlaylistsPayload>, 1> kList = {F<&PlaylistsPayload::playlists>("playlists")};
};
template <>
struct Fields<PlaylistPayload> {
  // Keys are compared whole, so "playlists" does not match this entry.
  static constexpr std::array<Field<PlaylistPayload>, 1> kList = {F<&PlaylistPayload::playlist>("playlist")};
};
template <>
struct Fields<ExtensionsPayload> {
  static constexpr std::array<Field<ExtensionsPayload>, 1> kList = {
      F<&ExtensionsPayload::open_subsonic_extensions>("openSubsonicExtensions")};
};

}  // namespace bl::subsonic::json
