#include <SDL2/SDL.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/audio.h"

namespace bl::audio {

namespace {

std::atomic<int64_t> idle_close_ms{1000};

// How often the device thread looks at the mixer and the device.
constexpr auto kWatchPeriod = std::chrono::milliseconds(20);

Error SdlError(std::string_view what) {
  const char* e = SDL_GetError();
  if (!e || !*e) return Error::New(std::string(what));
  return Errorf("{}: {}", what, e);
}

}  // namespace

struct Device::Impl {
  Mixer mixer;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  Error ready_err;
  bool poked = false;
  SDL_AudioDeviceID dev = 0;

  static void callback(void* user, Uint8* stream, int len) {
    static_cast<Impl*>(user)->mixer.Mix(std::span<uint8_t>(stream, static_cast<size_t>(len)));
  }

  Error open() {
    SDL_AudioSpec want{}, have{};
    want.freq = kSampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = kChannels;
    want.samples = 0;  // the library's default buffer size
    want.callback = &Impl::callback;
    want.userdata = this;
    // No changes allowed: SDL converts to whatever the hardware wants.
    SDL_AudioDeviceID d = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (d == 0) return SdlError("opening audio device");
    SDL_PauseAudioDevice(d, 0);
    dev = d;
    return Error();
  }

  void close() {
    if (dev) SDL_CloseAudioDevice(dev);
    dev = 0;
  }

  void run() {
    SDL_SetHint(SDL_HINT_APP_NAME, "brassleaf");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "brassleaf");
    Error err;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      err = SdlError("starting audio subsystem");
    } else {
      err = open();
    }
    {
      std::lock_guard l(mu);
      ready = true;
      ready_err = err;
    }
    cv.notify_all();
    if (err) return;
    watch();
  }

  // Keeps the device open while anything plays and for a while after, and
  // notices a device that went away.
  void watch() {
    auto last_active = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock l(mu);
        cv.wait_for(l, kWatchPeriod, [&] { return poked; });
        poked = false;
      }
      auto now = std::chrono::steady_clock::now();
      bool active = mixer.Active();
      if (active) last_active = now;
      if (dev) {
        if (SDL_GetAudioDeviceStatus(dev) == SDL_AUDIO_STOPPED) {
          close();
          mixer.Fail(Error::New("audio device lost"));
          continue;
        }
        if (!active && now - last_active > std::chrono::milliseconds(idle_close_ms.load())) close();
      } else if (active) {
        if (Error e = open()) mixer.Fail(e);
      }
    }
  }

  void poke() {
    {
      std::lock_guard l(mu);
      poked = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<Device> Device::Get() {
  // Never destroyed: the device thread and SDL's callback may run until the
  // process ends.
  static auto* device = [] {
    auto impl = std::make_shared<Impl>();
    Impl* raw = impl.get();
    impl->mixer.SetOnPlay([raw] { raw->poke(); });
    std::thread([impl] {
      impl->run();
      // SDL keeps its error text per thread; a thread it did not start must
      // hand that back itself.
      SDL_TLSCleanup();
    }).detach();
    return new std::shared_ptr<Device>(new Device(impl));
  }();
  return *device;
}

Error Device::WaitReady(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto impl = impl_;
  // Registered before taking the lock: the callback runs at once, on this
  // thread, when ctx is already cancelled.
  OnCancelScope wake(ctx, [impl] {
    std::lock_guard l(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock l(impl->mu);
  impl->cv.wait_for(l, timeout, [&] { return impl->ready || ctx.Canceled(); });
  if (ctx.Canceled()) return ctx.Err();
  if (!impl->ready) return Error::New("timed out waiting for audio device");
  if (impl->ready_err) return Error::Wrap("initializing audio", impl->ready_err);
  return Error();
}

Mixer& Device::mixer() {
  return impl_->mixer;
}

void Device::SetIdleClose(std::chrono::milliseconds d) {
  idle_close_ms.store(d.count());
}

}  // namespace bl::audio
