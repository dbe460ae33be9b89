// A stepped tone: a sine whose frequency changes every second, so that a
// test can tell from captured audio where in the stream playback really is
// (the step heard, and where in the capture the next step begins).
#pragma once

#include <filesystem>
#include <string>

namespace bl::testing {

// The frequency of second i (repeats every kSteppedCycle seconds).
double SteppedFrequency(int i);
inline constexpr int kSteppedCycle = 50;

// A 16-bit stereo WAV of the stepped tone (the same sine on both channels,
// phase-continuous across the steps).
// from: the stream's second at which the file begins (what a transcoding
// server sends for a stream started part-way).
bool MakeSteppedWav(const std::filesystem::path& out, int rate, double seconds, std::string* why, double from = 0);

enum class SteppedEncoding {
  kMp3Cbr,          // constant bitrate with an Info header
  kMp3CbrBare,      // constant bitrate, no header frame
  kMp3Vbr,          // variable bitrate with a Xing table
  kMp3VbrBare,      // variable bitrate, no header frame
  kFlacSeekTable,   // FLAC with a seek table
  kFlacNoSeekTable  // FLAC without one
};
// The stepped tone encoded (lame or flac, from a WAV made alongside).
bool MakeSteppedFile(const std::filesystem::path& out, SteppedEncoding enc, int rate, double seconds, std::string* why,
                     double from = 0);

// Where in the stream the first sample of pcm (16-bit stereo at rate) lies,
// in seconds, found from the first step boundary heard in it; hint (the
// position expected, within 20 s) picks among the repeating cycles. NaN
// when no boundary can be found (pcm must span a little over a second).
double SteppedPosition(const std::string& pcm, int rate, double hint);

}  // namespace bl::testing
