#!/usr/bin/env bash
# Installs mpv for the side-by-side engine benchmark (bench/engine_vs_mpv_bench).
# Only the benchmark uses it; the program does not depend on it.
set -euo pipefail
if command -v mpv >/dev/null 2>&1; then
  echo "setup-mpv: mpv present"
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends mpv; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends mpv
fi
