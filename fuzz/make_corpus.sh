#!/usr/bin/env bash
# Regenerates the seed corpora of the decoder fuzz targets from tiny files
# made with sox, lame and flac. Seeds stay a few KB each.
set -euo pipefail
cd "$(dirname "$0")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

dec=corpus/decode_fuzz
sniff=corpus/sniff_fuzz
res=corpus/resample_fuzz
rm -rf "$dec" "$sniff" "$res"
mkdir -p "$dec" "$sniff" "$res"

tone() { # rate channels bits seconds out
  local enc=signed-integer
  [ "$3" = 8 ] && enc=unsigned-integer
  local synth="sine 440"
  [ "$2" -ge 2 ] && synth="sine 440 sine 660"
  sox -R -n -r "$1" -c "$2" -b "$3" -e "$enc" "$5" synth "$4" $synth vol 0.7
}

tone 44100 2 16 0.1 "$tmp/s.wav"
lame --quiet -b 32 "$tmp/s.wav" "$dec/stereo.mp3"
tone 22050 1 16 0.1 "$tmp/m.wav"
lame --quiet -b 8 -m m "$tmp/m.wav" "$dec/mono.mp3"

tone 8000 2 16 0.1 "$tmp/f16.wav"
flac -s -f -b 192 -S 20x -o "$dec/seektable.flac" "$tmp/f16.wav"
flac -s -f -b 192 --no-seektable -o "$dec/plain.flac" "$tmp/f16.wav"
tone 8000 1 24 0.05 "$tmp/f24.wav"
flac -s -f -b 192 -S 4x -o "$dec/mono24.flac" "$tmp/f24.wav"
tone 8000 2 8 0.05 "$tmp/f8.wav"
flac -s -f -b 192 -o "$dec/stereo8.flac" "$tmp/f8.wav"

# An ID3v2 tag of 64 bytes (a title frame, then padding) in front of FLAC.
{ printf 'ID3\x04\x00\x00\x00\x00\x00\x36'; printf 'TIT2\x00\x00\x00\x04\x00\x00\x03tag'; head -c 40 /dev/zero; } > "$tmp/tag"
cat "$tmp/tag" "$dec/seektable.flac" > "$dec/id3_seektable.flac"
cat "$tmp/tag" "$dec/stereo.mp3" > "$dec/id3.mp3"

printf 'fLaC' > "$sniff/flac"
cp "$tmp/tag" "$sniff/id3_only"
{ cat "$tmp/tag"; printf 'fLaC'; } > "$sniff/id3_flac"
printf '\xff\xfb\x90\x00' > "$sniff/mp3_sync"
printf 'OggS\x00\x02' > "$sniff/ogg"

# Rate-converter seeds: 8 header bytes (source rate, output rate, channels,
# ending, read size, destination size), then PCM.
hdr() { printf "$1"; }
{ hdr '\x80\xbb\x20\x44\xac\x00\x10\x00'; head -c 2048 "$tmp/f16.wav" | tail -c 2000; } > "$res/48k_to_44k"
{ hdr '\x22\x56\x10\x44\xac\x01\x07\x01'; head -c 1024 "$tmp/m.wav" | tail -c 1000; } > "$res/22k_mono_failing"
{ hdr '\x00\x77\x31\x44\xac\x00\xff\x02'; head -c 600 /dev/urandom; } > "$res/96k_6ch"
