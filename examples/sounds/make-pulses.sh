#!/bin/sh
# Remakes pulses.wav, the trigger track of the mote.gate~ demo: one-sample
# pulses of exactly 1.0 between exact zeros, as 32-bit floats (a 16- or
# 24-bit file cannot hold 1.0). One frame per output sample, so at the
# demo's 22050 Hz a frame is a sample. Needs python3.
set -eu
cd "$(dirname "$0")"
python3 - <<'PY'
import struct
rate, frames = 22050, 13230  # 0.6 s
# Four grains a tenth of a second apart, a grain whose pulse is followed by
# a burst of five pulses 10 ms apart (they leave by the pulse overflow), then two more.
at = [441, 2646, 4851, 7056, 9261] + [9261 + 220 * j for j in range(1, 6)] + [11466, 12900]
v = [0.0] * frames
for k in at:
    v[k] = 1.0
data = struct.pack('<%df' % frames, *v)
fmt = struct.pack('<HHIIHH', 3, 1, rate, rate * 4, 4, 32)  # IEEE float, mono
fact = struct.pack('<I', frames)
body = (b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt
        + b'fact' + struct.pack('<I', len(fact)) + fact
        + b'data' + struct.pack('<I', len(data)) + data)
with open('pulses.wav', 'wb') as f:
    f.write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY
