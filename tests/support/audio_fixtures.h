// Audio files generated at test time with sox, lame and flac, and the PCM
// the reference command-line decoders make of them (mpg123, flac), brought
// to the client's layout: interleaved stereo, signed 16-bit little-endian.
#pragma once

#include <filesystem>
#include <string>

namespace bl::testing {

// The signal: a sine on the first channel, a different sine on the second,
// pink noise on any further ones, at 70 % of full scale; or pink noise on
// every channel (closer to music for an encoder's work).
struct ToneSpec {
  int rate = 44100;
  int channels = 2;
  int bits = 16;
  double seconds = 1;
  bool noise = false;
};

// Each maker writes out and returns true, or returns false with the failing
// command and its output in *why.
bool MakeWav(const std::filesystem::path& out, const ToneSpec& tone, std::string* why);
bool MakeMP3(const std::filesystem::path& out, const ToneSpec& tone, int kbps, std::string* why);

struct FLACOptions {
  bool seek_table = true;  // a SEEKTABLE block (flac's default of one point every 10 s, plus -S 1s)
  int block_size = 0;      // 0: the encoder's choice
};
bool MakeFLAC(const std::filesystem::path& out, const ToneSpec& tone, const FLACOptions& opts, std::string* why);

// A well-formed ID3v2.4 tag (a title frame and zero padding) of exactly
// total_size bytes, header included; total_size is at least 32.
std::string ID3Tag(size_t total_size);

// What `mpg123 -s --stereo -e s16` makes of the file (its own rate kept).
bool ReferenceMP3PCM(const std::filesystem::path& mp3, std::string* pcm, std::string* why);

// What `flac -d` makes of the file, converted to 16-bit stereo: deeper
// samples shifted right (towards minus infinity), shallower shifted left,
// mono duplicated, channels beyond two dropped.
bool ReferenceFLACPCM(const std::filesystem::path& flac, int channels, int bits, std::string* pcm, std::string* why);

// The 16-bit stereo form of raw little-endian signed PCM.
std::string ToStereo16(const std::string& raw, int channels, int bits);

}  // namespace bl::testing
