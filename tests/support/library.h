// The synthetic music library the end-to-end tests play and browse: a few
// seconds of sine tone per track, each at its own frequency, in the formats
// and tag shapes the client has to cope with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bl::testing {

struct LibraryTrack {
  std::string key;             // stable short name for tests: "mp3_44k", "flac_seektable", ...
  std::filesystem::path path;  // absolute path of the file
  std::string artist;
  std::string album;
  std::string title;     // as tagged (UTF-8)
  int track = 0;         // track number inside its album
  double frequency = 0;  // Hz of the sine tone
  int sample_rate = 0;
  int channels = 0;
  int bits_per_sample = 0;    // 16 or 24 for FLAC; 16 for MP3 (decoded)
  double seconds = 0;         // nominal length
  bool flac = false;          // false: MP3
  bool seek_table = false;    // FLAC only
  bool id3_in_front = false;  // an ID3v2 tag before the "fLaC" marker
};

struct Library {
  std::filesystem::path dir;  // root of the library (artist/album/files)
  std::vector<LibraryTrack> tracks;

  // The track with the given key; aborts the test program if unknown (a
  // typo in a test, not a runtime condition).
  const LibraryTrack& Get(const std::string& key) const;
  // Distinct artist names, sorted.
  std::vector<std::string> Artists() const;
  // The tracks of one album, by track number.
  std::vector<LibraryTrack> AlbumTracks(const std::string& album) const;
};

// Generates the library once per build tree with sox, lame and flac (see
// make_library.sh) and describes it. It is cached under $BL_TESTDATA_DIR when
// set, else under <build dir>/testdata (the build tree the test program runs
// from), else under the temporary directory; a changed generator script gets
// a fresh copy. A lock file keeps parallel test programs from generating it
// twice. On failure returns false and sets *why (tests then FAIL).
bool EnsureLibrary(Library* out, std::string* why);

}  // namespace bl::testing
