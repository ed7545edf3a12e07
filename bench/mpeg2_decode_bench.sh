#!/usr/bin/env bash
# Whole-process MPEG-2 video decoding speed: a 720x576 stream of 500 pictures
# (I, P and B, made here by mjpegtools' mpeg2enc from a panning texture)
# decoded to raw video by mediaconv (one thread, one with the plain kit, and
# four) and to nothing by libmpeg2's mpeg2dec (with its SIMD and with -c, its
# plain C). Prints each decoder's mean time, pictures per second and the speed
# ratios.
#
# usage: bench/mpeg2_decode_bench.sh [path/to/mediaconv]   (default build/mediaconv)
#        MPEG2_BENCH_RUNS=N sets the runs of each decoder (default 5)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in mpeg2enc mpeg2dec hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
frames=500
python3 - "$frames" <<'PY' | mpeg2enc -v 0 -f 3 -b 6000 -R 2 -g 12 -G 12 -o "$dir/f.m2v"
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

runs=${MPEG2_BENCH_RUNS:-5}
hyperfine --warmup 1 --runs "$runs" --export-json "$dir/times.json" \
    -n mediaconv "$binary -i $dir/f.m2v -f rawvideo -y /dev/null" \
    -n "mediaconv (plain kit)" "$binary -dsp_mask 0xffff -i $dir/f.m2v -f rawvideo -y /dev/null" \
    -n "mediaconv -threads 4" "$binary -threads 4 -i $dir/f.m2v -f rawvideo -y /dev/null" \
    -n "mpeg2dec" "mpeg2dec -o null $dir/f.m2v" \
    -n "mpeg2dec -c" "mpeg2dec -c -o null $dir/f.m2v" >/dev/null

python3 - "$dir/times.json" "$frames" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
frames = float(sys.argv[2])
times = {r["command"]: r["mean"] for r in runs}
# The fastest run too: other work on a shared machine only ever adds time,
# so the least is the nearest to the decoder's own speed.
fastest = {r["command"]: r["min"] for r in runs}
# Processor time (user + system) as well: on a busy machine it varies less
# than the wall time.
cpu = {r["command"]: r["user"] + r["system"] for r in runs}
for name, t in times.items():
    print(f"{name:22s} {t:7.3f} s (fastest {fastest[name]:.3f} s)   {frames / t:7.1f} pictures/s   "
          f"{cpu[name]:7.3f} s of processor time")
for ours in ("mediaconv", "mediaconv (plain kit)", "mediaconv -threads 4"):
    for theirs in ("mpeg2dec", "mpeg2dec -c"):
        if ours in times and theirs in times:
            print(f"{ours} / {theirs} speed: {times[theirs] / times[ours]:.2f} "
                  f"(fastest runs {fastest[theirs] / fastest[ours]:.2f}, processor time {cpu[theirs] / cpu[ours]:.2f})")
PY
