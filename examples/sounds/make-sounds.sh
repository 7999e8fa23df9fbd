#!/bin/sh
# Remakes the demo's sounds: a short spoken phrase (espeak-ng, trimmed and
# normalised by sox) and a 512-frame Hann window for the grains.
# Needs the Debian packages espeak-ng, sox and python3.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en -s 140 -p 45 -w "$tmp/raw.wav" "grains of sound"
# Cut the silence at both ends, then bring the peak to -1 dBFS.
sox "$tmp/raw.wav" -r 22050 -b 16 -c 1 voice.wav \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse norm -1

python3 - <<'PY'
import math, struct
n = 512
# Periodic Hann: the grains follow each other, so the window's last frame
# leads back into its first.
w = [0.5 - 0.5 * math.cos(2 * math.pi * i / n) for i in range(n)]
data = struct.pack('<%df' % n, *w)
fmt = struct.pack('<HHIIHH', 3, 1, 44100, 44100 * 4, 4, 32)  # IEEE float, mono
fact = struct.pack('<I', n)
body = (b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt
        + b'fact' + struct.pack('<I', len(fact)) + fact
        + b'data' + struct.pack('<I', len(data)) + data)
with open('hann512.wav', 'wb') as f:
    f.write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY
