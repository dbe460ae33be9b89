/*
 * Builds shell commands for sox, lame, flac and mpg123 to generate audio files and to decode them
 * into reference PCM. The MP3 and FLAC makers first write a temporary WAV through MakeWav, encode
 * it, then remove it. Commands that only need a verdict go through RunCmd, while the decoders
 * capture standard output themselves because it carries the samples. FLAC output is then brought
 * to 16-bit stereo by ToStereo16.
 */
#include "support/audio_fixtures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "support/fixtures.h"

namespace bl::testing {

namespace {

std::string Q(const std::filesystem::path& p) {
  return ShellQuote(p.string());
}

bool RunCmd(const std::string& cmd, std::string* why) {
  int status = 0;
  // Folds standard error into the captured text, so that the tool's own message ends up in *why.
  std::string out = Output(cmd + " 2>&1", &status);
  if (status == 0) return true;
  if (why) *why = fmt::format("`{}` failed with status {}: {}", cmd, status, out);
  return false;
}

// Gives sox one generator per channel. Three channels without noise yield "sine 440 sine 660
// pinknoise", while mono gets the first sine alone.
std::string Synth(const ToneSpec& s) {
  if (s.noise) {
    std::string n;
    for (int c = 0; c < s.channels; c++) n += " pinknoise";
    return fmt::format("synth {}{} vol 0.5", s.seconds, n);
  }
  std::string tones = "sine 440";
  if (s.channels >= 2) tones += " sine 660";
  for (int c = 2; c < s.channels; c++) tones += " pinknoise";
  return fmt::format("synth {} {} vol 0.7", s.seconds, tones);
}

}  // namespace

bool MakeWav(const std::filesystem::path& out, const ToneSpec& tone, std::string* why) {
  // WAV holds 8-bit samples unsigned only.
  const char* enc = tone.bits == 8 ? "unsigned-integer" : "signed-integer";
  // -R keeps sox's random numbers repeatable, so noise and dither come out the same on each run.
  return RunCmd(fmt::format("sox -R -n -r {} -c {} -b {} -e {} {} {}", tone.rate, tone.channels, tone.bits, enc, Q(out),
                            Synth(tone)),
                why);
}

bool MakeMP3(const std::filesystem::path& out, const ToneSpec& tone, int kbps, std::string* why) {
  auto wav = out;
  // Appends to the whole file name: "a.mp3" gives "a.mp3.src.wav" beside the output, so outputs
  // with different names do not share a temporary file.
  wav += ".src.wav";
  ToneSpec s = tone;
  // The encoder's input is 16-bit whatever depth the caller's tone asks for.
  s.bits = 16;
  if (!MakeWav(wav, s, why)) return false;
  bool ok =
      RunCmd(fmt::format("lame --quiet -b {} -m {} {} {}", kbps, tone.channels == 1 ? "m" : "j", Q(wav), Q(out)), why);
  std::error_code ec;
  // Runs after a failed encode too. The error_code form does not throw, so a failed removal leaves
  // the encoder's result standing.
  std::filesystem::remove(wav, ec);
  return ok;
}

bool MakeFLAC(const std::filesystem::path& out, const ToneSpec& tone, const FLACOptions& opts, std::string* why) {
  auto wav = out;
  wav += ".src.wav";
  if (!MakeWav(wav, tone, why)) return false;
  std::string flags = opts.seek_table ? "-S 1s" : "--no-seektable";
  if (opts.block_size > 0) flags += fmt::format(" -b {}", opts.block_size);
  if (tone.channels > 2) flags += " --channel-map=none";
  bool ok = RunCmd(fmt::format("flac -s -f {} -o {} {}", flags, Q(out), Q(wav)), why);
  std::error_code ec;
  std::filesystem::remove(wav, ec);
  return ok;
}

std::string ID3Tag(size_t total_size) {
  total_size = std::max<size_t>(total_size, 32);
  size_t body = total_size - 10;
  std::string t = "ID3";
  t += '\x04';
  t += '\x00';
  t += '\x00';
  // Tag sizes carry seven bits per byte, high bit clear, and exclude the 10-byte header. For a
  // total of 300 the body is 290 = 2 * 128 + 34, stored as 0, 0, 2, 34.
  for (int shift : {21, 14, 7, 0}) t += static_cast<char>((body >> shift) & 0x7F);
  // TIT2, UTF-8 text "tag"
  std::string text = std::string("\x03", 1) + "tag";
  t += "TIT2";
  for (int shift : {21, 14, 7, 0}) t += static_cast<char>((text.size() >> shift) & 0x7F);
  t += std::string(2, '\0');
  t += text;
  // Header, frame header and text take 24 bytes, below the minimum of 32, so this only ever adds
  // zero padding.
  t.resize(total_size, '\0');
  return t;
}

bool ReferenceMP3PCM(const std::filesystem::path& mp3, std::string* pcm, std::string* why) {
  int status = 0;
  std::string cmd = fmt::format("mpg123 -q -s --stereo -e s16 {}", Q(mp3));
  *pcm = Output(cmd + " 2>/dev/null", &status);
  if (status == 0) return true;
  if (why) *why = fmt::format("`{}` failed with status {}", cmd, status);
  return false;
}

std::string ToStereo16(const std::string& raw, int channels, int bits) {
  const int bytes = (bits + 7) / 8;
  const size_t frame = static_cast<size_t>(bytes * channels);
  std::string out;
  out.reserve(raw.size() / frame * 4);
  auto sample = [&](size_t at) {
    int64_t v = 0;
    // Little-endian: byte b lands at bit 8 * b. The uint8_t cast stops a byte of 0x80 or more from
    // spreading its sign over the higher bits.
    for (int b = 0; b < bytes; b++) v |= int64_t{static_cast<uint8_t>(raw[at + static_cast<size_t>(b)])} << (8 * b);
    // sign-extend from the container's width
    int64_t sign = int64_t{1} << (8 * bytes - 1);
    // For 8 bits, 0xFF is 255; 255 ^ 128 = 127, and 127 - 128 = -1.
    v = (v ^ sign) - sign;
    if (bits > 16) v >>= (bits - 16);
    // Multiplies instead of shifting because v may be negative: an 8-bit -1 becomes -256.
    if (bits < 16) v *= int64_t{1} << (16 - bits);
    v = std::clamp<int64_t>(v, -32768, 32767);
    return static_cast<uint16_t>(static_cast<int16_t>(v));
  };
  // Steps by whole frames, which skips channels beyond the second and drops an incomplete frame at
  // the end.
  for (size_t at = 0; at + frame <= raw.size(); at += frame) {
    uint16_t l = sample(at);
    uint16_t r = channels >= 2 ? sample(at + static_cast<size_t>(bytes)) : l;
    out += static_cast<char>(l & 0xFF);
    out += static_cast<char>(l >> 8);
    out += static_cast<char>(r & 0xFF);
    out += static_cast<char>(r >> 8);
  }
  return out;
}

bool ReferenceFLACPCM(const std::filesystem::path& flac, int channels, int bits, std::string* pcm, std::string* why) {
  int status = 0;
  // Asks for signed output at every depth, since ToStereo16 sign-extends what it reads. The
  // caller's channels and bits must match the file, as raw output has no header to check them
  // against.
  std::string cmd = fmt::format("flac -s -d -c --force-raw-format --endian=little --sign=signed {}", Q(flac));
  std::string raw = Output(cmd + " 2>/dev/null", &status);
  if (status != 0) {
    if (why) *why = fmt::format("`{}` failed with status {}", cmd, status);
    return false;
  }
  *pcm = ToStereo16(raw, channels, bits);
  return true;
}

}  // namespace bl::testing
