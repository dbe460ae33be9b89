#!/usr/bin/env bash
# Sets everything up and runs every test.
#   scripts/test.sh                      g++ build in build/
#   BL_SANITIZE=address,undefined BL_CXX=clang++-14 BL_BUILD_DIR=build-asan scripts/test.sh
#   BL_CTEST_ARGS="-L player" ...        run a subset
#   BL_WERROR=ON (or CI=true)            warnings are errors
#   BL_BUILD_ONLY=1                      build, run nothing
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${BL_BUILD_DIR:-build}"
cxx="${BL_CXX:-g++}"
cc="${BL_CC:-gcc}"
if [ "$cxx" = "clang++-14" ] && [ -z "${BL_CC:-}" ]; then cc=clang-14; fi

werror=OFF
case "${BL_WERROR:-${CI:-}}" in ON | on | 1 | true | TRUE) werror=ON ;; esac

# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" \
  -DBL_SANITIZE="${BL_SANITIZE:-}" ${BL_CMAKE_ARGS:-}
cmake --build "$build"
if [ -n "${BL_BUILD_ONLY:-}" ]; then exit 0; fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${BL_CTEST_ARGS:-}
