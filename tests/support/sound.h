// What a test hears: sound captured from the client's output (SDL's disk
// driver, a sound server's monitor) in the device format, 16-bit stereo
// little-endian at 44100 frames a second.
#pragma once

#include <cstddef>
#include <string_view>

namespace bl::testing {

inline constexpr int kCaptureRate = 44100;
inline constexpr size_t kCaptureFrameBytes = 4;

// Whether pcm holds anything but silence: a sample on either channel
// beyond ±1000.
bool Heard(std::string_view pcm);

// The part of pcm from the first to the last frame whose left sample is
// beyond ±500 (what sounded, silence before and after left out); empty for
// silence. Whole frames.
std::string_view SoundOf(std::string_view pcm);

// The frequency of the left channel of pcm from its rising zero crossings
// (interpolated between samples); 0 with fewer than two crossings.
double ToneFrequency(std::string_view pcm);

}  // namespace bl::testing
