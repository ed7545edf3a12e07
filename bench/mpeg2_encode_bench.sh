#!/usr/bin/env bash
# Whole-process MPEG-2 video encoding at 4 Mbit/s: a 720x576 clip of moving
# pictures (a panning texture with a block crossing it, made here) encoded by
# mediaconv and by mjpegtools' mpeg2enc, each from the same y4m file. Prints
# pictures per second by wall time and by processor time (user + system, the
# steadier figure on a busy machine), the speed ratio, the rate each reached
# and its PSNR against the source, both streams decoded by libmpeg2
# (mpeg2dec -c).
#
# usage: bench/mpeg2_encode_bench.sh [path/to/mediaconv]   (default build/mediaconv)
#        MPEG2_ENCODE_BENCH_RUNS=N runs of each encoder (default 3),
#        MPEG2_ENCODE_BENCH_FRAMES=N pictures (default 150)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in mpeg2enc mpeg2dec hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
frames=${MPEG2_ENCODE_BENCH_FRAMES:-150}
runs=${MPEG2_ENCODE_BENCH_RUNS:-3}
python3 - "$frames" > "$dir/clip.y4m" <<'PY'
import math, random, sys
w, h, n = 720, 576, int(sys.argv[1])
random.seed(5)
wide = w + 2 * n + 64
rows = [bytes(max(16, min(235, int(120 + 60 * math.sin(x / 37.0) * math.cos(y / 29.0) + random.randint(-10, 10))))
              for x in range(wide)) for y in range(h)]
chroma_rows = [bytes(128 + int(30 * math.sin((x + y) / 41.0)) for x in range(w // 2 + n + 32)) for y in range(h // 2)]
out = sys.stdout.buffer
out.write(b"YUV4MPEG2 W720 H576 F25:1 Ip A1:1 C420jpeg\n")
for k in range(n):
    out.write(b"FRAME\n")
    luma = bytearray(b"".join(r[2 * k:2 * k + w] for r in rows))
    bx, by = (4 * k) % (w - 96), (3 * k) % (h - 96)
    for y in range(by, by + 96):
        luma[y * w + bx:y * w + bx + 96] = bytes(220 - ((x + y) & 15) for x in range(96))
    out.write(bytes(luma))
    cb = b"".join(r[k:k + w // 2] for r in chroma_rows)
    out.write(cb)
    out.write(cb[::-1])
PY

ours="$binary -y -i $dir/clip.y4m -vcodec mpeg2video -b 4000k -maxrate 8000k -bufsize 1835008 -g 12 -bf 2 $dir/ours.m2v"
theirs="mpeg2enc -v 0 -f 3 -b 4000 -g 12 -G 12 -R 2 -o $dir/theirs.m2v < $dir/clip.y4m"
hyperfine --warmup 1 --runs "$runs" --export-json "$dir/times.json" -n mediaconv "$ours" -n mpeg2enc "$theirs" \
    >/dev/null
for name in ours theirs; do
    mpeg2dec -c -o pgmpipe "$dir/$name.m2v" > "$dir/$name.pgm" 2>/dev/null
done

python3 - "$dir" "$frames" <<'PY'
import json, math, os, sys
d, frames = sys.argv[1], int(sys.argv[2])
w, h = 720, 576

def source():
    data = open(f"{d}/clip.y4m", "rb").read()
    i = data.index(b"\n") + 1
    size = w * h * 3 // 2
    for _ in range(frames):
        i = data.index(b"\n", i) + 1
        yield data[i:i + w * h]
        i += size

def decoded(path):
    data = open(path, "rb").read()
    i = 0
    while i < len(data):
        # "P5", "width height", "255", each on its own line.
        l1 = data.index(b"\n", i)
        l2 = data.index(b"\n", l1 + 1)
        pw, ph = map(int, data[l1 + 1:l2].split())
        j = data.index(b"\n", l2 + 1) + 1
        yield b"".join(data[j + pw * r:j + pw * r + w] for r in range(h))
        i = j + pw * ph

def psnr(a, b):
    se = sum((x - y) ** 2 for x, y in zip(a, b))
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 * len(a) / se)

runs = {r["command"]: r for r in json.load(open(f"{d}/times.json"))["results"]}
src = list(source())
print(f"{frames} pictures of 720x576 at 4 Mbit/s, 12-picture groups with B-pictures")
for name, file in (("mediaconv", "ours"), ("mpeg2enc", "theirs")):
    r = runs[name]
    cpu = r["user"] + r["system"]
    pics = list(decoded(f"{d}/{file}.pgm"))
    values = [psnr(a, b) for a, b in zip(src, pics)]
    mean = sum(values) / max(1, len(values))
    rate = os.path.getsize(f"{d}/{file}.m2v") * 8 / (frames / 25.0)
    print(f"{name:9s} {frames / r['mean']:7.1f} fps (wall)  {frames / cpu:7.1f} fps (cpu)  "
          f"{rate / 1000:7.0f} kbit/s  luma PSNR {mean:6.2f} dB (lowest {min(values):.2f}) over {len(pics)} pictures")
ours, theirs = runs["mediaconv"], runs["mpeg2enc"]
print(f"speed mediaconv / mpeg2enc: {theirs['mean'] / ours['mean']:.2f} (wall), "
      f"{(theirs['user'] + theirs['system']) / (ours['user'] + ours['system']):.2f} (cpu)")
print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
PY
