"""Transcoder supysonic runs for the tests: any source sox reads -> MP3.

    transcode.py SRCPATH OUTFMT OUTRATE

supysonic substitutes OUTRATE from the stored bitrate, which it keeps in
bit/s, or from the client's maxBitRate in kbit/s; lame wants kbit/s from its
fixed list, so the rate is normalised here. The MP3 goes to stdout.
"""

import os
import shlex
import subprocess
import sys

LAME_RATES = (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: transcode.py SRCPATH OUTFMT OUTRATE\n")
        return 2
    src, fmt, rate = sys.argv[1], sys.argv[2], sys.argv[3]
    if fmt != "mp3":
        sys.stderr.write("transcode.py: cannot produce {}\n".format(fmt))
        return 1
    try:
        kbps = int(rate)
    except ValueError:
        kbps = 128
    if kbps > 1000:
        kbps //= 1000
    kbps = max([r for r in LAME_RATES if r <= kbps] or [LAME_RATES[0]])

    rate_hz = subprocess.run(
        ["soxi", "-r", src], capture_output=True, text=True
    ).stdout.strip()
    resample = "rate 44100" if rate_hz.isdigit() and int(rate_hz) > 48000 else ""
    cmd = "sox -q {} -t wav -b 16 - {} | lame --quiet -b {} - -".format(
        shlex.quote(src), resample, kbps
    )
    os.execv("/bin/sh", ["/bin/sh", "-c", cmd])


if __name__ == "__main__":
    sys.exit(main())
