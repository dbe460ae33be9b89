// Opening a track's stream part-way for as little as the stream allows: a
// transcoding server that takes "timeOffset" starts a new stream at the
// whole second, an MP3 whose frames are known is entered at the right byte
// with one ranged request, and anything else is opened from the start and
// decoded up to the target as before.
#include <cmath>

#include "player/track.h"

namespace bl::player {

namespace {
// A stream dropped on the way: what its closing says changes nothing.
void IgnoreCloseError(const bl::Error&) {}
}  // namespace

SeekHint HintFor(const Track& t) {
  SeekHint h;
  if (auto* mp3 = dynamic_cast<const decode::Mp3Decoder*>(t.decoder.get())) h.layout = mp3->Layout();
  if (t.body) {
    h.length = t.body->size();
    h.transcoded = t.body->Transcoded();
    h.ranges_refused = t.body->RangesRefused();
  }
  return h;
}

Result<std::unique_ptr<Track>> OpenStreamAt(const bl::Context& ctx, std::shared_ptr<const StreamSource> source,
                                            double start, const Song& song, const SeekHint& hint) {
  if (start > 0 && (hint.transcoded || hint.ranges_refused) && source->SupportsTimeOffset(ctx)) {
    // The server makes the stream from the whole second on; the fraction is
    // decoded and dropped here.
    double whole = std::floor(start);
    auto body = std::make_shared<RangeReader>(source, song.id);
    body->Inherit(hint);
    body->SetTimeOffset(static_cast<int64_t>(whole));
    bl::OnCancelScope abort(ctx, [body] { body->Abort(); });
    if (bl::Error e = body->Connect()) return e;
    auto t = StreamTrack(ctx, *body, start - whole, song, false);
    if (!t.ok()) {
      IgnoreCloseError(body->Close());
      return t.error();
    }
    (*t)->base += std::chrono::seconds(static_cast<int64_t>(whole));
    (*t)->reader->SetEnd((*t)->base, song.duration);
    (*t)->body = std::move(body);
    return t;
  }
  if (start > 0 && hint.layout && hint.layout->Seekable() && hint.length > 0 && !hint.transcoded &&
      !hint.ranges_refused) {
    auto body = std::make_shared<RangeReader>(source, song.id);
    body->Inherit(hint);
    auto at = [&] {
      bl::OnCancelScope abort(ctx, [body] { body->Abort(); });
      return decode::NewMp3DecoderAt(*body, *hint.layout, hint.length, start);
    }();
    if (at.ok()) {
      auto t = std::make_unique<Track>();
      t->base = std::chrono::nanoseconds(at->position);
      t->reader = NewReaderChain(*at->decoder);
      t->reader->SetEnd(t->base, song.duration);
      t->decoder = std::move(at->decoder);
      t->song = song;
      t->started = std::chrono::steady_clock::now();
      t->body = std::move(body);
      return t;
    }
    IgnoreCloseError(body->Close());
    if (ctx.Canceled()) return ctx.Err();
    // The stream is not what its first frames promised, or the request
    // failed: the plain way, which reports a failing server as such.
  }
  return OpenStream(ctx, std::move(source), start, song);
}

}  // namespace bl::player
