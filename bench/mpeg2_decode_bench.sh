#!/usr/bin/env bash
# Whole-process MPEG-2 video decoding speed: a 720x576 stream of 250 pictures
# at 8 Mbit/s (I, P and B, made here by mjpegtools' mpeg2enc from a panning
# texture) decoded to raw video by mediaconv (one thread, and with the plain
# kit) and to nothing by libmpeg2's mpeg2dec (with its SIMD and with -c, its
# plain C), the runs alternating. Prints each decoder's times and the ratios
# of their time to ours (above 1: mediaconv is faster), with the load average.
#
# usage: bench/mpeg2_decode_bench.sh [path/to/mediaconv]   (default build/mediaconv)
#        MPEG2_BENCH_RUNS=N sets the runs of each decoder (default 5)
#        MPEG2_BENCH_STREAM=f.m2v races on that stream instead of making one
#        MPEG2_BENCH_MAKE=f.m2v only makes the stream, there (for other benchmarks)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
race=${PROCESS_RACE:-$(dirname "$binary")/bench/process_race}
[ -x "$race" ] || [ -n "${MPEG2_BENCH_MAKE:-}" ] || { echo "no race timer at $race (built with the benchmarks)" >&2; exit 1; }
for tool in mpeg2enc mpeg2dec python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
frames=250
stream=${MPEG2_BENCH_STREAM:-}
if [ -z "$stream" ]; then
    stream=${MPEG2_BENCH_MAKE:-$dir/f.m2v}
python3 - "$frames" <<'PY' | mpeg2enc -v 0 -f 3 -b 8000 -R 2 -g 12 -G 12 -o "$stream"
import math, random, sys
w, h, n = 720, 576, int(sys.argv[1])
random.seed(5)
wide = w + 2 * n + 64
rows = []
for y in range(h):
    rows.append(bytes(max(16, min(235, int(120 + 60 * math.sin(x / 37.0) * math.cos(y / 29.0)
                                            + random.randint(-12, 12)))) for x in range(wide)))
chroma_rows = [bytes(128 + int(30 * math.sin((x + y) / 41.0)) for x in range(w // 2 + n + 32)) for y in range(h // 2)]
out = sys.stdout.buffer
out.write(b"YUV4MPEG2 W720 H576 F25:1 Ip A1:1 C420jpeg\n")
for k in range(n):
    out.write(b"FRAME\n")
    out.write(b"".join(r[2 * k:2 * k + w] for r in rows))
    cb = b"".join(r[k:k + w // 2] for r in chroma_rows)
    out.write(cb)
    out.write(cb[::-1])
PY
    [ -z "${MPEG2_BENCH_MAKE:-}" ] || exit 0
fi

runs=${MPEG2_BENCH_RUNS:-5}
"$race" "$runs" \
    mediaconv "$binary -i $stream -f rawvideo -y /dev/null" \
    "mediaconv (plain kit)" "$binary -dsp_mask 0xffff -i $stream -f rawvideo -y /dev/null" \
    mpeg2dec "mpeg2dec -o null $stream" \
    "mpeg2dec -c" "mpeg2dec -c -o null $stream"
