#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for N seconds
# (default 60), seeded from fuzz/corpus/<target> when that folder exists.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DBL_FUZZ=ON -DBL_TESTS=OFF -DBL_BENCH=OFF -DBL_SANITIZE=address,undefined \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${BL_WERROR:-OFF}"
cmake --build build-fuzz
shopt -s nullglob
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  if [ -d "fuzz/corpus/$name" ]; then seeds=("fuzz/corpus/$name"); fi
  echo "fuzz: $name for ${seconds}s"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "$work" "${seeds[@]}"
done
