/*
 * Reads MPEG audio frame headers and the index tables a first frame may carry, and turns sample
 * positions into byte offsets and back. Mp3FrameWalker takes the stream's bytes in order, hops
 * from header to header and hands the first complete frame to ParseMp3InfoFrame, gathering what it
 * learns in one Mp3Layout. Layout() returns a copy, which Mp3ByteFor and Mp3SampleAt work from.
 * Those two try constant bitrate, then the Xing table, then the VBRI table; the order must stay
 * the same in both, or an offset from one would be read back by different rules in the other.
 */
#include "decode/mp3_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bl::decode {

namespace {

// kbit/s by bitrate index: MPEG 1 layers I, II, III; MPEG 2/2.5 layer I;
// MPEG 2/2.5 layers II and III.
constexpr int kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
// The MPEG 1 rates; ParseMp3Header halves them for MPEG 2 and quarters them for 2.5, so index 0
// gives 44100, 22050 or 11025.
constexpr int kRates[3] = {44100, 48000, 32000};

// A frame's byte count for a bitrate, without the padding byte, as a real
// number: the average size of a constant-bitrate frame.
double FrameBytes(const Mp3Header& h, int bitrate) {
  if (h.layer == 1) return 12.0 * bitrate * 1000 / h.rate * 4;
  // 1152 samples at 128 kbit/s and 44100 Hz give 417.96 bytes, while a single header says 417, or
  // 418 with padding. The fraction has to be kept because Mp3ByteFor multiplies it by the frame
  // number.
  return h.samples / 8.0 * bitrate * 1000 / h.rate;
}

// Does not check bounds: the caller must know that four bytes lie at this offset.
uint32_t BE32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint32_t BE16(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
bool Tag(std::span<const uint8_t> b, size_t at, const char* tag) {
  return at + 4 <= b.size() && std::memcmp(b.data() + at, tag, 4) == 0;
}

// libmpg123 drops this many samples on top of the encoder's delay when the
// stream states it.
constexpr int64_t kDecoderDelay = 529;

}  // namespace

std::optional<Mp3Header> ParseMp3Header(std::span<const uint8_t> p) {
  if (p.size() < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  // For example FF FB 90 64 gives v 3, l 1, bi 9, si 0: MPEG 1 layer III, 128 kbit/s, 44100 Hz,
  // 417 bytes.
  int v = (p[1] >> 3) & 3, l = (p[1] >> 1) & 3, bi = p[2] >> 4, si = (p[2] >> 2) & 3;
  // Refusing these values keeps the lookups below in range (kRates has no index 3) and the bitrate
  // above zero, so a header that passes has a non-zero size to step by.
  if (v == 1 || l == 0 || bi == 0 || bi == 15 || si == 3 || (p[3] & 3) == 2) return std::nullopt;
  Mp3Header h;
  h.version = v == 3 ? 1 : v == 2 ? 2 : 25;
  h.layer = 4 - l;
  int table = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
  h.bitrate = kBitrates[table][bi];
  h.rate = kRates[si] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
  h.padding = (p[2] >> 1) & 1;
  h.channels = (p[3] >> 6) == 3 ? 1 : 2;
  h.samples = h.layer == 1 ? 384 : (h.layer == 2 || h.version == 1) ? 1152 : 576;
  if (h.layer == 1) {
    h.bytes = (12 * h.bitrate * 1000 / h.rate + (h.padding ? 1 : 0)) * 4;
  } else {
    h.bytes = h.samples / 8 * h.bitrate * 1000 / h.rate + (h.padding ? 1 : 0);
  }
  return h;
}

int64_t FindMp3Frame(std::span<const uint8_t> b, size_t from, const Mp3Header* like, bool lenient_at_end) {
  for (size_t i = from; i + 4 <= b.size(); i++) {
    if (b[i] != 0xFF) continue;
    auto h = ParseMp3Header(b.subspan(i));
    if (!h || (like && !h->SameStream(*like))) continue;
    size_t next = i + static_cast<size_t>(h->bytes);
    // Audio data can contain bytes that look like a header, so one match proves little; a second
    // header exactly one frame further on confirms it.
    if (next + 4 <= b.size()) {
      auto n = ParseMp3Header(b.subspan(next));
      if (n && n->SameStream(*h)) return static_cast<int64_t>(i);
    } else if (lenient_at_end) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

std::string ParseMp3InfoFrame(std::span<const uint8_t> f, const Mp3Header& h, Mp3Layout* l) {
  if (h.layer == 3) {
    // The tag follows the 4-byte header and the side information, whose size depends on version
    // and channels: offset 36 for MPEG 1 stereo, 21 for mono.
    size_t side = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    size_t at = 4 + side;
    if (Tag(f, at, "Xing") || Tag(f, at, "Info")) {
      std::string kind(reinterpret_cast<const char*>(f.data() + at), 4);
      // Even a cut-off header returns its kind, so that FirstFrame still treats the frame as
      // carrying no audio.
      if (at + 8 > f.size()) return kind;
      uint32_t flags = BE32(f, at + 4);
      size_t p = at + 8;
      // Each optional field is there just when its flag is set, so p moves on only past fields
      // that are present.
      if ((flags & 1) && p + 4 <= f.size()) {
        l->total_frames = BE32(f, p);
        p += 4;
      }
      if ((flags & 2) && p + 4 <= f.size()) {
        l->total_bytes = BE32(f, p);
        p += 4;
      }
      if ((flags & 4) && p + 100 <= f.size()) {
        std::memcpy(l->toc_points.data(), f.data() + p, 100);
        // A table that is all zeros (some encoders write one) tells nothing.
        l->toc = std::any_of(l->toc_points.begin(), l->toc_points.end(), [](uint8_t v) { return v != 0; });
        p += 100;
      }
      if (flags & 8) p += 4;
      // The LAME extension (also written by FFmpeg) states the encoder's delay,
      // which libmpg123 drops from the start of the stream together with its own.
      if (p + 24 <= f.size() && std::all_of(f.begin() + static_cast<long>(p), f.begin() + static_cast<long>(p) + 4,
                                            [](uint8_t c) { return c >= 0x20 && c < 0x7F; })) {
        // The delay is 12 bits: one byte and the upper half of the next. Bytes 24 00 (hex) give
        // 576, and 1105 with kDecoderDelay.
        int64_t delay = (int64_t{f[p + 21]} << 4) | (f[p + 22] >> 4);
        l->delay = delay + kDecoderDelay;
      }
      return kind;
    }
  }
  // Unlike the Xing tag, this one sits at a fixed offset, whatever the version and channel count.
  constexpr size_t kVbri = 4 + 32;
  if (Tag(f, kVbri, "VBRI") && kVbri + 26 <= f.size()) {
    l->total_bytes = BE32(f, kVbri + 10);
    l->total_frames = BE32(f, kVbri + 14);
    uint32_t entries = BE16(f, kVbri + 18), scale = BE16(f, kVbri + 20), size = BE16(f, kVbri + 22);
    l->vbri_frames_per_entry = BE16(f, kVbri + 24);
    size_t p = kVbri + 26;
    // A table that does not fit the frame is left out whole; the totals read above stay set.
    if (size >= 1 && size <= 4 && l->vbri_frames_per_entry > 0 && p + size_t{entries} * size <= f.size()) {
      for (uint32_t e = 0; e < entries; e++, p += size) {
        int64_t v = 0;
        for (uint32_t k = 0; k < size; k++) v = (v << 8) | f[p + k];
        l->vbri_bytes.push_back(v * scale);
      }
    }
    return "VBRI";
  }
  return "";
}

// Needs the whole first frame in pending_. An info frame is not counted and leaves ref_bitrate_ at
// 0, since its own bitrate need not be that of the audio; Feed then takes it from the next frame.
void Mp3FrameWalker::FirstFrame(const Mp3Header& h, int64_t at) {
  have_first_ = true;
  layout_.first = h;
  layout_.frames_base = at;
  layout_.audio_start = at;
  std::string kind = ParseMp3InfoFrame(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()), h, &layout_);
  if (kind.empty()) {
    frames_ = 1;
    ref_bitrate_ = h.bitrate;
    return;
  }
  layout_.info_frames = 1;
  layout_.audio_start = at + h.bytes;
  if (kind == "Info") {
    info_cbr_ = true;
  } else {
    xing_vbr_ = true;
  }
}

// Input may be split anywhere: pending_ carries an incomplete header or first frame over to the
// next call. One completed by the last byte of a call is handled when more bytes arrive.
void Mp3FrameWalker::Feed(std::span<const uint8_t> b) {
  size_t i = 0;
  while (!lost_ && i < b.size()) {
    int64_t at = pos_ + static_cast<int64_t>(i);
    size_t left = b.size() - i;
    if (next_ < 0) {
      // The first ten bytes: an ID3v2 tag to step over, or the first frame.
      size_t take = std::min(left, 10 - pending_.size());
      pending_.append(reinterpret_cast<const char*>(b.data() + i), take);
      i += take;
      if (pending_.size() < 10) continue;
      auto* h = reinterpret_cast<const uint8_t*>(pending_.data());
      // Without a tag the ten bytes stay in pending_, as the start of a first frame at offset 0.
      next_ = 0;
      if (std::memcmp(h, "ID3", 3) == 0 && !((h[6] | h[7] | h[8] | h[9]) & 0x80)) {
        // Seven bits per size byte, plus the 10-byte tag header: 00 00 02 01 is 257, so the first
        // frame is expected at 267.
        next_ = ((int64_t{h[6]} << 21) | (int64_t{h[7]} << 14) | (int64_t{h[8]} << 7) | h[9]) + 10;
        if (h[5] & 0x10) next_ += 10;  // a footer
        pending_.clear();
      }
      pending_at_ = 0;
      continue;
    }
    if (pending_.empty() && at < next_) {
      i += static_cast<size_t>(std::min<int64_t>(next_ - at, static_cast<int64_t>(left)));
      continue;
    }
    if (pending_.empty()) pending_at_ = at;
    size_t want = 4;
    if (pending_.size() >= 4) {
      auto h = ParseMp3Header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending_.data()), 4));
      if (!h || (have_first_ && !h->SameStream(layout_.first))) {
        // Not a frame where one should be: a trailing tag, or damage. What
        // was learnt so far stands.
        lost_ = true;
        break;
      }
      if (have_first_) {
        frames_++;
        if (ref_bitrate_ == 0) ref_bitrate_ = h->bitrate;
        if (h->bitrate != ref_bitrate_) same_bitrate_ = false;
        // Four bytes are enough for a later frame; its body is skipped by the next_ test above.
        next_ = pending_at_ + h->bytes;
        pending_.clear();
        continue;
      }
      // The first frame is collected whole, because its table may reach far behind the header.
      want = static_cast<size_t>(h->bytes);
      if (pending_.size() >= want) {
        FirstFrame(*h, pending_at_);
        next_ = pending_at_ + h->bytes;
        pending_.clear();
        continue;
      }
    }
    size_t take = std::min(left, want - pending_.size());
    pending_.append(reinterpret_cast<const char*>(b.data() + i), take);
    i += take;
  }
  pos_ += static_cast<int64_t>(b.size());
}

std::optional<Mp3Layout> Mp3FrameWalker::Layout() const {
  if (!have_first_ || ref_bitrate_ == 0) return std::nullopt;
  Mp3Layout l = layout_;
  l.first.bitrate = ref_bitrate_;
  // An Info header is believed at once, otherwise kMinFrames equal frames are needed; a Xing or
  // VBRI header rules constant bitrate out even if the frames seen agree.
  l.cbr = !xing_vbr_ && same_bitrate_ && (info_cbr_ || frames_ >= kMinFrames);
  l.frame_bytes = FrameBytes(l.first, ref_bitrate_);
  return l;
}

std::optional<int64_t> Mp3ByteFor(const Mp3Layout& l, int64_t raw, int64_t length) {
  const int64_t spf = l.first.samples;
  if (spf <= 0 || raw < 0) return std::nullopt;
  const int64_t frame = raw / spf;
  if (l.cbr && l.frame_bytes > 0) {
    // Sample 441000 at 1152 per frame is frame 382; times 417.96 that is 159660 bytes past
    // audio_start, near a frame's start but not surely on it.
    return l.audio_start + static_cast<int64_t>(std::floor(static_cast<double>(frame) * l.frame_bytes));
  }
  if (l.toc && l.total_frames > 0) {
    int64_t total = l.total_bytes > 0 ? l.total_bytes : (length > 0 ? length - l.frames_base : 0);
    if (total <= 0) return std::nullopt;
    // Staying below 100 keeps the index within the table, also for a frame past the stated total.
    double pct = std::clamp(static_cast<double>(frame) * 100 / static_cast<double>(l.total_frames), 0.0, 99.999);
    int i = static_cast<int>(pct);
    double a = l.toc_points[i], b = i < 99 ? l.toc_points[i + 1] : 256.0;
    // At 25.5 percent, with points 60 and 64, x is 62; of 1000000 bytes that is offset 242187 from
    // frames_base.
    double x = a + (b - a) * (pct - i);
    return l.frames_base + static_cast<int64_t>(x / 256 * static_cast<double>(total));
  }
  if (!l.vbri_bytes.empty() && l.vbri_frames_per_entry > 0) {
    // Rounds down to a whole entry: with 10 frames per entry, frame 37 starts reading at frame 30.
    int64_t e = std::min<int64_t>(frame / l.vbri_frames_per_entry, static_cast<int64_t>(l.vbri_bytes.size()));
    int64_t at = l.audio_start;
    for (int64_t j = 0; j < e; j++) at += l.vbri_bytes[static_cast<size_t>(j)];
    return at;
  }
  return std::nullopt;
}

std::optional<int64_t> Mp3SampleAt(const Mp3Layout& l, int64_t at, int64_t length) {
  const int64_t spf = l.first.samples;
  if (spf <= 0) return std::nullopt;
  if (l.cbr && l.frame_bytes > 0) {
    double rel = static_cast<double>(at - l.audio_start);
    if (rel < 0) return std::nullopt;
    double k = std::round(rel / l.frame_bytes);
    // Frames of one bitrate start within a byte or so of k average frames
    // in; anywhere else a frame was found that belongs to no such grid.
    if (std::abs(rel - k * l.frame_bytes) > 3) return std::nullopt;
    return static_cast<int64_t>(k) * spf;
  }
  if (l.toc && l.total_frames > 0) {
    int64_t total = l.total_bytes > 0 ? l.total_bytes : (length > 0 ? length - l.frames_base : 0);
    if (total <= 0) return std::nullopt;
    double x = static_cast<double>(at - l.frames_base) * 256 / static_cast<double>(total);
    int i = 0;
    while (i < 99 && l.toc_points[i + 1] <= x) i++;
    double a = l.toc_points[i], b = i < 99 ? l.toc_points[i + 1] : 256.0;
    // Equal neighbouring points would divide by zero, so a flat stretch counts as its first
    // percent. The result is an estimate, rounded to a whole frame.
    double pct = i + (b > a ? std::clamp((x - a) / (b - a), 0.0, 1.0) : 0.0);
    return static_cast<int64_t>(std::llround(pct / 100 * static_cast<double>(l.total_frames))) * spf;
  }
  if (!l.vbri_bytes.empty() && l.vbri_frames_per_entry > 0) {
    int64_t pos = l.audio_start, e = 0;
    // Passes just the entries that end at or before the offset, so an offset inside an entry
    // yields that entry's first sample.
    while (e < static_cast<int64_t>(l.vbri_bytes.size()) && pos + l.vbri_bytes[static_cast<size_t>(e)] <= at) {
      pos += l.vbri_bytes[static_cast<size_t>(e)];
      e++;
    }
    return e * l.vbri_frames_per_entry * spf;
  }
  return std::nullopt;
}

}  // namespace bl::decode
