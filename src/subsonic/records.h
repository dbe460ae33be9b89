// The library records the server's browsing calls return. Every field is
// filled from the JSON key named beside it; a missing key leaves it empty.
// Durations are whole seconds, bitrates kilobits per second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bl::subsonic {

struct Song {
  std::string ID{};        // "id"
  std::string Title{};     // "title"
  std::string Album{};     // "album"
  std::string AlbumID{};   // "albumId"
  std::string Artist{};    // "artist"
  std::string ArtistID{};  // "artistId"
  int64_t Track = 0;       // "track"
  int64_t Duration = 0;    // "duration"
  int64_t Bitrate = 0;     // "bitrate"
  int64_t Year = 0;        // "year"
  std::string Genre{};     // "genre"

  friend bool operator==(const Song&, const Song&) = default;
};

struct Album {
  std::string ID{};           // "id"
  std::string Name{};         // "name"
  std::string Artist{};       // "artist"
  std::string ArtistID{};     // "artistId"
  int64_t Year = 0;           // "year"
  int64_t SongCount = 0;      // "songCount"
  int64_t Duration = 0;       // "duration"
  std::string Genre{};        // "genre"
  std::vector<Song> Songs{};  // "song"; filled only by GetAlbum

  friend bool operator==(const Album&, const Album&) = default;
};

struct Artist {
  std::string ID{};             // "id"
  std::string Name{};           // "name"
  int64_t AlbumCount = 0;       // "albumCount"
  std::vector<Album> Albums{};  // "album"; filled only by GetArtist

  friend bool operator==(const Artist&, const Artist&) = default;
};

// One group of the artist index (the server groups artists by initial).
struct ArtistIndex {
  std::string Name{};                      // "name"
  std::vector<subsonic::Artist> Artist{};  // "artist"

  friend bool operator==(const ArtistIndex&, const ArtistIndex&) = default;
};

struct Artists {
  std::string IgnoredArticles{};     // "ignoredArticles"
  std::vector<ArtistIndex> Index{};  // "index"

  friend bool operator==(const Artists&, const Artists&) = default;
};

struct Playlist {
  std::string ID{};           // "id"
  std::string Name{};         // "name"
  std::string Owner{};        // "owner"
  bool Public = false;        // "public"
  int64_t SongCount = 0;      // "songCount"
  int64_t Duration = 0;       // "duration"
  std::string Created{};      // "created", as the server writes it
  std::string Changed{};      // "changed", as the server writes it
  std::vector<Song> Entry{};  // "entry"; filled only by GetPlaylist

  friend bool operator==(const Playlist&, const Playlist&) = default;
};

struct Playlists {
  std::vector<subsonic::Playlist> Playlist{};  // "playlist"

  friend bool operator==(const Playlists&, const Playlists&) = default;
};

struct SearchResult3 {
  std::vector<subsonic::Artist> Artist{};  // "artist"
  std::vector<subsonic::Album> Album{};    // "album"
  std::vector<Song> Songs{};               // "song"

  friend bool operator==(const SearchResult3&, const SearchResult3&) = default;
};

struct OpenSubsonicExtension {
  std::string Name{};               // "name"
  std::vector<int64_t> Versions{};  // "versions"

  friend bool operator==(const OpenSubsonicExtension&, const OpenSubsonicExtension&) = default;
};

}  // namespace bl::subsonic
