/*
 * Writes the stepped tone as a WAV, has lame or flac encode it, and works out from decoded samples
 * which second of the stream they came from. Writer and reader agree through the same rule: step k
 * sounds at 300 + 40k Hz, and the steps repeat after kSteppedCycle seconds. Changing the base, the
 * spacing or the cycle means changing SteppedPosition as well as SteppedFrequency.
 */
#include "support/stepped_tone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/fixtures.h"

namespace bl::testing {

double SteppedFrequency(int i) {
  // Adding the cycle before the second modulo keeps negative seconds in range: -1 becomes 49,
  // hence 2260 Hz, and 53 becomes 3, hence 420 Hz.
  int k = ((i % kSteppedCycle) + kSteppedCycle) % kSteppedCycle;
  return 300 + 40.0 * k;
}

namespace {

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

bool RunCmd(const std::string& cmd, std::string* why) {
  int status = 0;
  // Joins stderr to the output so that the tool's own message ends up in why.
  std::string out = Output(cmd + " 2>&1", &status);
  if (status == 0) return true;
  if (why) *why = fmt::format("`{}` failed with status {}: {}", cmd, status, out);
  return false;
}

int16_t Sample(const std::string& pcm, size_t frame) {
  auto lo = static_cast<uint8_t>(pcm[frame * 4]), hi = static_cast<uint8_t>(pcm[frame * 4 + 1]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

}  // namespace

bool MakeSteppedWav(const std::filesystem::path& out, int rate, double seconds, std::string* why, double from) {
  const auto frames = static_cast<uint32_t>(seconds * rate);
  const auto first = static_cast<uint64_t>(from * rate);
  std::string w = "RIFF";
  // The RIFF size counts what follows this field: 36 bytes of headers plus 4 bytes per frame.
  Put32(w, 36 + frames * 4);
  w += "WAVEfmt ";
  Put32(w, 16);
  Put16(w, 1);
  Put16(w, 2);
  Put32(w, static_cast<uint32_t>(rate));
  Put32(w, static_cast<uint32_t>(rate) * 4);
  Put16(w, 4);
  Put16(w, 16);
  w += "data";
  Put32(w, frames * 4);
  w.reserve(w.size() + frames * 4);
  double phase = 0;
  for (uint32_t n = 0; n < frames; n++) {
    // The step follows the stream's second, not the file's: with from = 2.5 at 44100 the first
    // change comes after 22050 frames.
    double f = SteppedFrequency(static_cast<int>((first + n) / static_cast<uint64_t>(rate)));
    auto v = static_cast<int16_t>(std::lround(0.6 * 32767 * std::sin(phase)));
    // Adding up the phase, rather than computing it from n, keeps the sine unbroken when f
    // changes; a jump would add false zero crossings.
    phase += 2 * M_PI * f / rate;
    if (phase > 2 * M_PI) phase -= 2 * M_PI;
    Put16(w, static_cast<uint16_t>(v));
    Put16(w, static_cast<uint16_t>(v));
  }
  WriteFile(out, w);
  if (why && !std::filesystem::exists(out)) *why = "cannot write " + out.string();
  return std::filesystem::exists(out);
}

bool MakeSteppedFile(const std::filesystem::path& out, SteppedEncoding enc, int rate, double seconds, std::string* why,
                     double from) {
  auto wav = out;
  // Appended to the whole name, so outputs that differ only in extension get separate sources.
  wav += ".src.wav";
  if (!MakeSteppedWav(wav, rate, seconds, why, from)) return false;
  std::string in = ShellQuote(wav.string()), o = ShellQuote(out.string());
  std::string cmd;
  switch (enc) {
    case SteppedEncoding::kMp3Cbr: cmd = fmt::format("lame --quiet -b 128 {} {}", in, o); break;
    case SteppedEncoding::kMp3CbrBare: cmd = fmt::format("lame --quiet -t -b 128 {} {}", in, o); break;
    case SteppedEncoding::kMp3Vbr: cmd = fmt::format("lame --quiet -V 2 {} {}", in, o); break;
    case SteppedEncoding::kMp3VbrBare: cmd = fmt::format("lame --quiet -t -V 2 {} {}", in, o); break;
    case SteppedEncoding::kFlacSeekTable: cmd = fmt::format("flac -s -f -S 10s -o {} {}", o, in); break;
    case SteppedEncoding::kFlacNoSeekTable: cmd = fmt::format("flac -s -f --no-seektable -o {} {}", o, in); break;
  }
  bool ok = RunCmd(cmd, why);
  std::error_code ec;
  // The source goes whether or not the encoder succeeded; with ec a failed removal neither throws
  // nor changes the result.
  std::filesystem::remove(wav, ec);
  return ok;
}

double SteppedPosition(const std::string& pcm, int rate, double hint) {
  const size_t frames = pcm.size() / 4;
  // Rising zero crossings of the left channel, interpolated between samples.
  // Skip what a decoder may put in front of the sound (silence, a ramp).
  size_t from = 1;
  while (from < frames && std::abs(Sample(pcm, from)) < 8000) from++;
  // The tone peaks near 19660, so 8000 is well inside it; 64 more frames get past the onset.
  from += 64;
  std::vector<double> up;
  for (size_t n = from; n < frames; n++) {
    int a = Sample(pcm, n - 1), b = Sample(pcm, n);
    if (a < 0 && b >= 0) up.push_back(static_cast<double>(n - 1) + static_cast<double>(-a) / (b - a));
  }
  if (up.size() < 20) return std::numeric_limits<double>::quiet_NaN();
  // The step each period belongs to (within the cycle).
  std::vector<int> step(up.size() - 1);
  for (size_t k = 0; k + 1 < up.size(); k++) {
    // Inverts SteppedFrequency: at 44100 a period of 129.7 frames is about 340 Hz, so step 1.
    // Noise can give values outside the cycle, which the search below rejects.
    step[k] = static_cast<int>(std::lround((rate / (up[k + 1] - up[k]) - 300) / 40));
  }
  // The first change from one step to the next, three periods on each side:
  // there the stream is at a whole second.
  for (size_t k = 3; k + 3 <= step.size(); k++) {
    int a = step[k - 1], b = step[k];
    // The modulo lets the wrap from step 49 to step 0 count as a change too.
    if (a < 0 || a >= kSteppedCycle || b != (a + 1) % kSteppedCycle) continue;
    // Three equal periods on each side keep a single misread period from passing for a step.
    if (step[k - 2] != a || step[k - 3] != a || step[k + 1] != b || step[k + 2] != b) continue;
    // Crossings are counted from the first frame of pcm, so the skipped lead-in is included in the
    // boundary.
    double boundary = up[k] / rate;  // within one period of the true change
    // The second that begins there: b modulo the cycle, nearest the hint.
    double expect = hint + boundary;
    double best = 0, best_dist = 1e18;
    // With hint 60, a boundary at 0.4 s and b = 12, the candidates are 12 and 62; 62 is nearest to
    // 60.4, so pcm starts at 61.6.
    for (int sec = static_cast<int>(expect) - kSteppedCycle; sec <= static_cast<int>(expect) + kSteppedCycle; sec++) {
      if (((sec % kSteppedCycle) + kSteppedCycle) % kSteppedCycle != b) continue;
      if (std::abs(sec - expect) < best_dist) {
        best_dist = std::abs(sec - expect);
        best = sec;
      }
    }
    return best - boundary;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace bl::testing
