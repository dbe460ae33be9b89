// The library records the server's browsing calls return. Every field is
// filled from the JSON key named beside it; a missing key leaves it empty.
// Durations are whole seconds, bitrates kilobits per second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bl::subsonic {

struct Song {
  std::string id{};         // "id"
  std::string title{};      // "title"
  std::string album{};      // "album"
  std::string album_id{};   // "albumId"
  std::string artist{};     // "artist"
  std::string artist_id{};  // "artistId"
  int64_t track = 0;        // "track"
  int64_t duration = 0;     // "duration"
  int64_t bitrate = 0;      // "bitrate"
  int64_t year = 0;         // "year"
  std::string genre{};      // "genre"

  friend bool operator==(const Song&, const Song&) = default;
};

struct Album {
  std::string id{};           // "id"
  std::string name{};         // "name"
  std::string artist{};       // "artist"
  std::string artist_id{};    // "artistId"
  int64_t year = 0;           // "year"
  int64_t song_count = 0;     // "songCount"
  int64_t duration = 0;       // "duration"
  std::string genre{};        // "genre"
  std::vector<Song> songs{};  // "song"; filled only by GetAlbum

  friend bool operator==(const Album&, const Album&) = default;
};

struct Artist {
  std::string id{};             // "id"
  std::string name{};           // "name"
  int64_t album_count = 0;      // "albumCount"
  std::vector<Album> albums{};  // "album"; filled only by GetArtist

  friend bool operator==(const Artist&, const Artist&) = default;
};

// One group of the artist index (the server groups artists by initial).
struct ArtistIndex {
  std::string name{};                      // "name"
  std::vector<subsonic::Artist> artist{};  // "artist"

  friend bool operator==(const ArtistIndex&, const ArtistIndex&) = default;
};

struct Artists {
  std::string ignored_articles{};    // "ignoredArticles"
  std::vector<ArtistIndex> index{};  // "index"

  friend bool operator==(const Artists&, const Artists&) = default;
};

struct Playlist {
  std::string id{};           // "id"
  std::string name{};         // "name"
  std::string owner{};        // "owner"
  bool Public = false;        // NOLINT(readability-identifier-naming): public is a keyword; JSON "public"
  int64_t song_count = 0;     // "songCount"
  int64_t duration = 0;       // "duration"
  std::string created{};      // "created", as the server writes it
  std::string changed{};      // "changed", as the server writes it
  std::vector<Song> entry{};  // "entry"; filled only by GetPlaylist

  friend bool operator==(const Playlist&, const Playlist&) = default;
};

struct Playlists {
  std::vector<subsonic::Playlist> playlist{};  // "playlist"

  friend bool operator==(const Playlists&, const Playlists&) = default;
};

struct SearchResult3 {
  std::vector<subsonic::Artist> artist{};  // "artist"
  std::vector<subsonic::Album> album{};    // "album"
  std::vector<Song> songs{};               // "song"

  friend bool operator==(const SearchResult3&, const SearchResult3&) = default;
};

struct OpenSubsonicExtension {
  std::string name{};               // "name"
  std::vector<int64_t> versions{};  // "versions"

  friend bool operator==(const OpenSubsonicExtension&, const OpenSubsonicExtension&) = default;
};

}  // namespace bl::subsonic
