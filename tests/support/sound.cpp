/*
 * Measures captured PCM by reading single samples out of the raw bytes. Heard looks at both
 * channels, while SoundOf and ToneFrequency step by whole frames and read only the left one.
 */
#include "support/sound.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bl::testing {

namespace {

int16_t SampleAt(std::string_view pcm, size_t byte) {
  int16_t s;
  // memcpy because the view may start at an odd address.
  std::memcpy(&s, pcm.data() + byte, 2);
  return s;
}

}  // namespace

bool Heard(std::string_view pcm) {
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int s = SampleAt(pcm, i);
    if (s > 1000 || s < -1000) return true;
  }
  return false;
}

std::string_view SoundOf(std::string_view pcm) {
  const size_t frames = pcm.size() / kCaptureFrameBytes;
  // last is one past the final loud frame; in silence first reaches frames and the result is
  // empty.
  size_t first = 0, last = frames;
  while (first < frames && std::abs(SampleAt(pcm, first * kCaptureFrameBytes)) < 500) first++;
  while (last > first && std::abs(SampleAt(pcm, (last - 1) * kCaptureFrameBytes)) < 500) last--;
  return pcm.substr(first * kCaptureFrameBytes, (last - first) * kCaptureFrameBytes);
}

double ToneFrequency(std::string_view pcm) {
  const size_t frames = pcm.size() / kCaptureFrameBytes;
  int crossings = 0;
  double first = -1, last = -1;
  for (size_t i = 1; i < frames; i++) {
    int a = SampleAt(pcm, (i - 1) * kCaptureFrameBytes), b = SampleAt(pcm, i * kCaptureFrameBytes);
    if (a < 0 && b >= 0) {
      // With -300 at frame 10 and 100 at frame 11 the crossing lies at 10.75.
      double x = static_cast<double>(i - 1) + static_cast<double>(-a) / (b - a);
      if (first < 0) first = x;
      last = x;
      crossings++;
    }
  }
  if (crossings < 2) return 0;
  // Three crossings span two periods: over 200 frames that is 441 Hz.
  return (crossings - 1) / ((last - first) / kCaptureRate);
}

}  // namespace bl::testing
