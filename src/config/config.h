// The configuration file: which server, as whom, where the password lives,
// how to stream and whether the mouse is on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace bl::config {

// One field per key of the file, in the order the keys are written.
struct Config {
  std::string url;
  std::string username;
  std::string password;         // kept only when password_source is "config"
  std::string password_source;  // "config", "keyring", "prompt" or "apikey"
  int64_t bitrate = 0;          // kilobits per second for MP3 streaming
  std::string format;           // "mp3", "raw", "flac"; checked by the client
  std::optional<bool> mouse;    // absent means on

  // True when Mouse is absent, otherwise its value.
  bool MouseEnabled() const { return mouse.value_or(true); }

  friend bool operator==(const Config&, const Config&) = default;
};

// "no configuration file; run the setup wizard": Load returns this very
// value when, and only when, the file does not exist.
extern const bl::Error ErrNoConfig;

// Where the location rules look things up. The default reads the process
// environment; tests substitute their own.
struct Environment {
  // The variable's value, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The user's home directory, or nullopt when it is not known.
  std::function<std::optional<std::string>()> home_dir;

  static const Environment& Process();
};

// The file's path: an explicit path unchanged; else under $XDG_CONFIG_HOME
// when it is set and non-empty; else under ~/.config; else under .config
// relative to the working directory.
std::string Path(std::string_view explicit_path, std::string_view dir_name,
                 const Environment& env = Environment::Process());

// The current location.
std::string Path(std::string_view explicit_path, const Environment& env = Environment::Process());
// The location older versions used; read only to migrate from it.
std::string LegacyPath(const Environment& env = Environment::Process());

// Reads, parses, validates and normalises the file.
bl::Result<Config> Load(const std::string& path);

// Writes a normalised copy of c to path: a 0600 file, in a directory made
// with 0700 when it is missing. The old file is replaced whole (a crash
// leaves the old file or the new one), and a path that is a symbolic link
// stays one: the file it points to is replaced.
bl::Error Save(const std::string& path, const Config& c);

// Of path's directory and path itself, those that other users may read
// (group or world read permission), in that order.
std::vector<std::string> ReadableByOthers(const std::string& path);

// The bytes Save writes for c (c is written as given: no normalisation).
std::string Marshal(const Config& c);

// Lexical clean-up of a slash-separated path: repeated separators collapsed,
// "." dropped, ".." resolved against the element before it, no trailing
// separator; "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace bl::config
