#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs what is needed, builds,
# starts a local demo server (supysonic with a small generated library of
# sine-tone tracks, on a free 127.0.0.1 port, everything in a temporary
# directory) and runs brassleaf against it in the foreground. Quitting
# brassleaf stops the server and removes the temporary files.
#
#   bash scripts/demo.sh            set up, build, run
#   BL_BUILD_DIR=dir ...            build in (or use) dir instead of build/
#   BL_DEMO_SKIP_BUILD=1 ...        use the existing build as it is
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BL_BUILD_DIR:-build}"

if [ -z "${BL_DEMO_SKIP_BUILD:-}" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja
  cmake --build "$build"
fi
if [ ! -x "$build/brassleaf" ]; then
  echo "demo: $build/brassleaf is missing" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/brassleaf-demo.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The same runner the end-to-end tests use. It prints one JSON line once the
# server answers, and exits by itself should this script be killed.
/usr/bin/python3 tests/support/supysonic/run_server.py \
  --state-dir "$work/server" --make-library "$work/library" \
  --request-log "$work/requests.tsv" --watch-parent $$ \
  >"$work/server.json" 2>"$work/server.log" &
server_pid=$!

for _ in $(seq 1 600); do
  [ -s "$work/server.json" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the demo server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/server.json" ]; then
  echo "demo: the demo server did not answer within a minute" >&2
  exit 1
fi

# A configuration of its own, so the user's real one is never touched.
export XDG_CONFIG_HOME="$work/config"
/usr/bin/python3 - "$work/server.json" "$XDG_CONFIG_HOME/brassleaf" <<'PY'
import json, os, sys
info = json.load(open(sys.argv[1], encoding="utf-8"))
folder = sys.argv[2]
os.makedirs(folder, mode=0o700, exist_ok=True)
config = {
    "url": info["url"],
    "username": info["user"],
    "password": info["password"],
    "passwordSource": "config",
    "bitrate": 192,
    "format": "mp3",
}
path = os.path.join(folder, "config.json")
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
print("demo: server {} (user {}), library of {} tracks".format(info["url"], info["user"], info["tracks"]))
PY

# A machine with neither a sound server nor a sound card (a container, a
# headless box) would stop the client at its audio stage; let it play into
# SDL's silent driver there instead, and say so.
if [ -z "${SDL_AUDIODRIVER:-}" ] && ! { command -v pactl >/dev/null && pactl info >/dev/null 2>&1; } \
  && ! ls /dev/snd/pcm* >/dev/null 2>&1; then
  echo "demo: no sound server or sound card found; audio goes to a silent device" >&2
  export SDL_AUDIODRIVER=dummy
fi

status=0
"./$build/brassleaf" || status=$?
exit "$status"
