#!/usr/bin/env bash
# Reads a built binary and fails unless it carries the hardening a
# distribution expects: position-independent, full RELRO with immediate
# binding, the stack protector and fortified libc calls.
#   scripts/check-hardening.sh build/brassleaf
set -euo pipefail
bin="${1:?usage: check-hardening.sh BINARY}"
missing=()

readelf -h "$bin" | grep -Eq 'Type:[[:space:]]+DYN' || missing+=("PIE (type is not DYN)")
readelf -lW "$bin" | grep -q 'GNU_RELRO' || missing+=("RELRO (no GNU_RELRO segment)")
readelf -dW "$bin" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*NOW|\(FLAGS_1\).*NOW' || missing+=("BIND_NOW")
symbols="$(readelf --dyn-syms -W "$bin")"
grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector (__stack_chk_fail)")
grep -Eq '__[a-z0-9_]+_chk(@|[[:space:]]|$)' <<<"$(grep -v '__stack_chk_fail' <<<"$symbols")" ||
  missing+=("fortified calls (no __*_chk)")

if ((${#missing[@]})); then
  for m in "${missing[@]}"; do echo "hardening: $bin lacks $m" >&2; done
  exit 1
fi
echo "hardening: $bin is PIE, full RELRO, BIND_NOW, stack-protected and fortified"
