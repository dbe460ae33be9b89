#!/usr/bin/env bash
# Fails when any name in the tree breaks the naming scheme of CONTRIBUTING.md
# (clang-tidy's readability-identifier-naming, configured in .clang-tidy).
# Every .cpp of src, app, tests, bench, fuzz and examples is checked, with
# the headers of those folders that it includes.
#   BL_NAMES_BUILD_DIR=dir   where the compilation database goes (build-names)
#   BL_NAMES_JOBS=n          clang-tidy processes at once (4)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null

build="${BL_NAMES_BUILD_DIR:-build-names}"
jobs="${BL_NAMES_JOBS:-4}"

# Configuring is enough: the database names every file with its flags. The
# fuzz targets need clang.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBL_FUZZ=ON >/dev/null

root="$(pwd)"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
# The regex picks the project's own files out of the database.
run-clang-tidy-14 -p "$build" -j "$jobs" -quiet \
  "^${root}/(src|app|tests|bench|fuzz|examples)/.*\.cpp\$" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$out" || true

# A header's finding comes once per file that includes it.
findings="$(grep -E '^/.*: (warning|error): ' "$out" | sort -u || true)"
if grep -qE '^(Error while processing|.*: error: )' "$out"; then
  grep -E '^(Error while processing|.*: error: )' "$out" | sort -u >&2
  echo "names: clang-tidy could not read every file" >&2
  exit 1
fi
if [ -n "$findings" ]; then
  echo "$findings"
  echo "names: $(echo "$findings" | wc -l) names break the scheme" >&2
  exit 1
fi
echo "names: clean"
