#!/usr/bin/env bash
# Generates the synthetic music library the end-to-end tests and the demo
# use: a few seconds of sine tone per track, each at its own frequency, so a
# test can tell from the decoded sound which track is playing.
#
#   make_library.sh OUTDIR
#
# OUTDIR must not exist yet or be empty. Besides the music it writes
# OUTDIR/manifest.tsv, one line per track (tab-separated):
#   key relpath artist album title track frequency rate channels bits seconds kind
# where kind is one of mp3, flac, flac-noseek, flac-id3.
set -euo pipefail
# flac and lame convert tag text from the locale's character set: under the
# C locale a non-ASCII title would be written as "#" characters.
export LC_ALL=C.UTF-8

out="${1:?usage: make_library.sh OUTDIR}"
# The system's interpreter, not whatever a version manager puts first.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
for tool in sox lame flac metaflac "$python"; do
  command -v "$tool" >/dev/null || { echo "make_library: $tool is not installed (run scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d "$out/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

SECONDS_PER_TRACK=5
manifest="$out/manifest.tsv"
: >"$manifest"

# tone FILE RATE CHANNELS FREQ SECONDS: a 16-bit WAV of a sine at FREQ Hz, at
# half amplitude so encoders never clip.
tone() {
  sox -q -n -r "$2" -c "$3" -b 16 -e signed-integer "$1" synth "$5" sine "$4" vol 0.5
}

# mp3 KEY ARTIST ALBUM TITLE TRACK FREQ RATE CHANNELS [SECONDS]
mp3() {
  local key="$1" artist="$2" album="$3" title="$4" track="$5" freq="$6" rate="$7" ch="$8"
  local secs="${9:-$SECONDS_PER_TRACK}"
  local rel="$artist/$album/$(printf '%02d' "$track") $key.mp3"
  mkdir -p "$out/$artist/$album"
  tone "$work/$key.wav" "$rate" "$ch" "$freq" "$secs"
  local mode=j
  [ "$ch" = 1 ] && mode=m
  lame --quiet -b 128 -m "$mode" --id3v2-only --id3v2-utf16 \
    --ta "$artist" --tl "$album" --tt "$title" --tn "$track" \
    "$work/$key.wav" "$out/$rel"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$key" "$rel" "$artist" "$album" "$title" "$track" "$freq" "$rate" "$ch" 16 "$secs" mp3 >>"$manifest"
}

# flac KEY ARTIST ALBUM TITLE TRACK FREQ RATE CHANNELS BITS KIND
flac_track() {
  local key="$1" artist="$2" album="$3" title="$4" track="$5" freq="$6" rate="$7" ch="$8" bits="$9" kind="${10}"
  local rel="$artist/$album/$(printf '%02d' "$track") $key.flac"
  mkdir -p "$out/$artist/$album"
  sox -q -n -r "$rate" -c "$ch" -b "$bits" -e signed-integer -t raw "$work/$key.raw" \
    synth "$SECONDS_PER_TRACK" sine "$freq" vol 0.5
  local seek=(-S 1s)
  [ "$kind" = flac-noseek ] && seek=(-S-)
  flac --silent -f "${seek[@]}" \
    -T "ARTIST=$artist" -T "ALBUMARTIST=$artist" -T "ALBUM=$album" -T "TITLE=$title" -T "TRACKNUMBER=$track" \
    --force-raw-format --endian=little --sign=signed --channels="$ch" --bps="$bits" --sample-rate="$rate" \
    -o "$work/$key.flac" "$work/$key.raw"
  if [ "$kind" = flac-noseek ] && metaflac --list --block-type=SEEKTABLE "$work/$key.flac" | grep -q SEEKTABLE; then
    metaflac --remove --block-type=SEEKTABLE "$work/$key.flac"
  fi
  if [ "$kind" = flac-id3 ]; then
    # Some taggers put an ID3v2 tag in front of the "fLaC" marker; players
    # must skip it.
    id3v2_tag "$title" "$artist" "$album" "$track" >"$work/$key.id3"
    cat "$work/$key.id3" "$work/$key.flac" >"$out/$rel"
  else
    mv "$work/$key.flac" "$out/$rel"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$key" "$rel" "$artist" "$album" "$title" "$track" "$freq" "$rate" "$ch" "$bits" "$SECONDS_PER_TRACK" "$kind" >>"$manifest"
}

# id3v2_tag TITLE ARTIST ALBUM TRACK: an ID3v2.3 tag with UTF-16 text frames
# and some padding, on stdout.
id3v2_tag() {
  "$python" - "$@" <<'PY'
import struct, sys
title, artist, album, track = sys.argv[1:5]
def frame(fid, text):
    body = b"\x01" + "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")
    return fid.encode() + struct.pack(">I", len(body)) + b"\x00\x00" + body
frames = frame("TIT2", title) + frame("TPE1", artist) + frame("TALB", album) + frame("TRCK", track)
frames += b"\x00" * 256
size = len(frames)
syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
sys.stdout.buffer.write(b"ID3\x03\x00\x00" + syncsafe + frames)
PY
}

a1="Brass Quartet"
mp3 mp3_44k "$a1" "Tones" "Sine at 440" 1 440 44100 2
mp3 mp3_48k "$a1" "Tones" "Sine at 48 kHz" 2 660 48000 2
mp3 mp3_mono "$a1" "Tones" "Mono sine" 3 550 44100 1

# A track long enough to seek forward in by a few seconds and still be
# short of its end; sorted between the others, so the playlists seeded from
# the first and last tracks stay as they are.
a4="Drone Choir"
mp3 long_mp3 "$a4" "Long Notes" "Held note" 1 392 44100 2 12
flac_track after_long "$a4" "Long Notes" "Answer" 2 587 44100 2 16 flac

a2="Flac Ensemble"
flac_track flac_seektable "$a2" "Lossless" "Seek table" 1 880 44100 2 16 flac
flac_track flac_noseek "$a2" "Lossless" "No seek table" 2 330 44100 2 16 flac-noseek
flac_track flac_24_96 "$a2" "Lossless" "Hi-res 24-96" 3 1000 96000 2 24 flac
flac_track flac_id3 "$a2" "Lossless" "Tagged twice" 4 770 44100 2 16 flac-id3

a3="Odd Names"
flac_track nonbmp "$a3" "Symbols" "Note 🎵 and 𝄞 clef" 1 990 44100 2 16 flac
mp3 brackets "$a3" "Symbols" "Live [Take 2] (edit)" 2 495 44100 2
