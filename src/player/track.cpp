#include "player/track.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "decode/resample.h"

namespace bl::player {

const bl::Error ErrReadClosed = bl::Error::New("read from closed stream");
const bl::Error ErrSeekClosed = bl::Error::New("seek on closed stream");
const bl::Error ErrUnknownLength = bl::Error::New("unknown stream length");
const bl::Error ErrInvalidWhence = bl::Error::New("invalid seek whence");
const bl::Error ErrNegativePosition = bl::Error::New("negative stream position");

namespace {
constexpr int kDeviceRate = audio::kSampleRate;
}

// --- range reader ---

rangeReader::rangeReader(std::shared_ptr<const streamSource> client, std::string id)
    : client_(std::move(client)), id_(std::move(id)) {}

rangeReader::~rangeReader() {
  closeBodyNow();
}

void rangeReader::setBody(std::unique_ptr<subsonic::StreamResponse> b) {
  std::lock_guard l(bodyMu_);
  body_ = std::move(b);
  // An Abort that came while the request was on its way still wins.
  if (body_ && aborted_.load()) body_->Close();
}

bl::Error rangeReader::closeBodyNow() {
  std::unique_ptr<subsonic::StreamResponse> b;
  {
    std::lock_guard l(bodyMu_);
    b = std::move(body_);
  }
  return b ? b->Close() : bl::Error();
}

void rangeReader::Abort() {
  aborted_.store(true);
  std::lock_guard l(bodyMu_);
  if (body_) body_->Close();
}

bl::Error rangeReader::open() {
  if (aborted_.load()) return ErrReadClosed;
  auto r = client_->Stream(id_, off_);
  if (!r.ok()) return r.error();
  auto& body = r->Body;
  if (r->Partial) {
    if (auto total = contentRangeTotal(body->Header("Content-Range"))) size_ = *total;
  } else {
    // The server ignored the range: the body starts at byte 0.
    int64_t left = off_;
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min<int64_t>(left, 64 * 1024)));
    while (left > 0) {
      auto chunk = std::span<uint8_t>(scratch).first(static_cast<size_t>(std::min<int64_t>(left, scratch.size())));
      IOResult rr = body->Read(chunk);
      left -= static_cast<int64_t>(rr.n);
      if (rr.err && left > 0) {
        body->Close();
        return rr.err;
      }
    }
    if (size_ == -1 && body->ContentLength() > 0) size_ = body->ContentLength();
  }
  setBody(std::move(body));
  return bl::Error();
}

IOResult rangeReader::Read(std::span<uint8_t> buf) {
  if (closed_) return {0, ErrReadClosed};
  if (eof_) return {0, bl::ErrEOF};
  if (!body_) {
    if (size_ >= 0 && off_ >= size_) {
      eof_ = true;
      return {0, bl::ErrEOF};
    }
    if (bl::Error e = open()) return {0, e};
  }
  IOResult r = body_->Read(buf);
  off_ += static_cast<int64_t>(r.n);
  if (r.err && r.err.Is(bl::ErrEOF)) {
    closeBodyNow();
    eof_ = true;
    return {r.n, bl::ErrEOF};
  }
  return r;
}

Result<int64_t> rangeReader::Seek(int64_t offset, int whence) {
  if (closed_) return ErrSeekClosed;
  int64_t target;
  switch (whence) {
    case bl::kSeekStart: target = offset; break;
    case bl::kSeekCurrent: target = off_ + offset; break;
    case bl::kSeekEnd:
      if (size_ == -1) return ErrUnknownLength;
      target = size_ + offset;
      break;
    default: return ErrInvalidWhence;
  }
  if (target < 0) return ErrNegativePosition;
  if (target != off_ || eof_ || !body_) {
    closeBodyNow();
    off_ = target;
    eof_ = false;
    if (bl::Error e = open()) return e;
  }
  return target;
}

bl::Error rangeReader::Close() {
  if (closed_) return bl::Error();
  closed_ = true;
  return closeBodyNow();
}

Result<std::unique_ptr<rangeReader>> newRangeReader(std::shared_ptr<const streamSource> client, std::string id) {
  auto r = std::make_unique<rangeReader>(std::move(client), std::move(id));
  if (bl::Error e = r->open()) return e;
  return r;
}

std::optional<int64_t> contentRangeTotal(std::string_view value) {
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(slash + 1);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  if (rest == "*" || rest.empty()) return std::nullopt;
  if (rest.front() == '+') rest.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || v < 0) return std::nullopt;
  return v;
}

// --- counting and swap readers ---

IOResult countingReader::Read(std::span<uint8_t> buf) {
  IOResult r = r_.Read(buf);
  bytes_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

IOResult swapReader::Read(std::span<uint8_t> buf) {
  std::lock_guard l(mu_);
  return src_->Read(buf);
}

Result<int64_t> swapReader::Seek(int64_t offset, int) {
  return offset;
}

void swapReader::setSource(std::shared_ptr<bl::Reader> src) {
  std::lock_guard l(mu_);
  src_ = std::move(src);
}

std::shared_ptr<swapReader> newSwapReader(std::shared_ptr<bl::Reader> src) {
  return std::make_shared<swapReader>(std::move(src));
}

// --- the chain ---

void track::closeBody() {
  if (body) {
    body->Close();
    body.reset();
  }
}

std::string formatSeconds(double s) {
  return fmt::format("{:.1f}s", s);
}

std::shared_ptr<countingReader> newReaderChain(pcmDecoder& decoder) {
  int rate = decoder.SampleRate();
  if (rate > 0 && rate != kDeviceRate) {
    std::unique_ptr<bl::Reader> conv = newResampleReader(decoder, rate, kDeviceRate, 2);
    bl::Reader& ref = *conv;
    return std::make_shared<countingReader>(ref, std::move(conv));
  }
  return std::make_shared<countingReader>(decoder);
}

Result<std::unique_ptr<track>> streamTrack(bl::Reader& source, double start, const Song& song) {
  Result<std::unique_ptr<pcmDecoder>> dec = [&]() -> Result<std::unique_ptr<pcmDecoder>> {
    if (auto* rs = dynamic_cast<bl::ReadSeeker*>(&source)) return newPCMDecoderFromSeeker(*rs);
    return newPCMDecoderFromReader(source);
  }();
  if (!dec.ok()) return bl::Wrapf(dec.error(), "decoding {}: {}", song.Title, dec.error().Text());
  std::unique_ptr<pcmDecoder> decoder = std::move(dec).value();
  int rate = decoder->SampleRate();
  if (rate <= 0) rate = kDeviceRate;
  int64_t base = 0;
  if (start > 0) {
    auto* flac = dynamic_cast<flacPCM*>(decoder.get());
    if (flac && flac->seekable()) {
      auto at = flac->seek(start);
      if (!at.ok()) return bl::Wrapf(at.error(), "seeking in {}: {}", song.Title, at.error().Text());
      base = *at;
    } else {
      double f = static_cast<double>(rate) * start;
      int64_t frames = f > 0 ? static_cast<int64_t>(f) : 0;
      int64_t want = frames * 4, thrown = 0;
      std::vector<uint8_t> scratch(64 * 1024);
      while (thrown < want) {
        auto chunk =
            std::span<uint8_t>(scratch).first(static_cast<size_t>(std::min<int64_t>(want - thrown, scratch.size())));
        IOResult r = decoder->Read(chunk);
        thrown += static_cast<int64_t>(r.n);
        if (r.err) {
          if (r.err.Is(bl::ErrEOF)) break;
          return bl::Wrapf(r.err, "skipping to {} in {}: {}", formatSeconds(start), song.Title, r.err.Text());
        }
      }
      base = (thrown / 4) * 1'000'000'000 / rate;
    }
  }
  auto t = std::make_unique<track>();
  t->reader = newReaderChain(*decoder);
  t->decoder = std::move(decoder);
  t->song = song;
  t->started = std::chrono::steady_clock::now();
  t->base = base;
  return t;
}

Result<std::unique_ptr<track>> openStream(std::shared_ptr<const streamSource> client, double start, const Song& song) {
  auto rr = newRangeReader(std::move(client), song.ID);
  if (!rr.ok()) return rr.error();
  std::unique_ptr<rangeReader> body = std::move(rr).value();
  auto t = streamTrack(*body, start, song);
  if (!t.ok()) {
    body->Close();
    return t.error();
  }
  (*t)->body = std::move(body);
  return t;
}

void discardTrack(track& t) {
  if (t.body) t.body->Abort();
  if (t.player) t.player->PauseAndStopReading();
  t.closeBody();
}

}  // namespace bl::player
