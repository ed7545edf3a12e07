#!/usr/bin/env bash
# Whole-process PNG speed: a 4000x3000 RGB picture (made here: smooth waves
# with a little noise, as a photograph) encoded from a PPM to PNG and that PNG
# decoded to a PAM, by our codecs (bench tool png_file_tool) beside netpbm's
# pnmtopng and pngtopam on the same files. Prints megapixels per second and
# the speed ratios (ours / netpbm's; above 1 is faster).
#
# usage: bench/png_bench.sh [build dir]   (default build)
#        PNG_BENCH_RUNS=N sets the runs of each command (default 5)
set -euo pipefail

build=${1:-build}
tool=$(realpath "$build/bench/png_file_tool")
for t in pnmtopng pngtopam hyperfine python3; do
    command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "no $tool (build the benchmarks)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - > "$dir/big.ppm" <<'PY'
import math, random, sys
w, h = 4000, 3000
random.seed(3)
out = sys.stdout.buffer
out.write(b"P6\n%d %d\n255\n" % (w, h))
base = []
for k in range(32):
    line = bytearray(w * 3)
    for x in range(w):
        line[3 * x] = int(128 + 100 * math.sin(x / 23.0 + k / 5.0))
        line[3 * x + 1] = int(128 + 90 * math.cos(x / 41.0 - k / 7.0))
        line[3 * x + 2] = int(128 + 60 * math.sin((x + 9 * k) / 67.0))
    base.append(int.from_bytes(line, "big"))
noise = [int.from_bytes(bytes(random.randint(0, 7) for _ in range(w * 3)), "big") for _ in range(17)]
for y in range(h):
    out.write((base[(y // 3) % 32] ^ noise[y % 17]).to_bytes(w * 3, "big"))
PY
# The decoders read netpbm's file (adaptive filters); our writer's file is checked once.
pnmtopng "$dir/big.ppm" > "$dir/big.png"
"$tool" encode "$dir/big.ppm" "$dir/ours.png"
pngtopam "$dir/ours.png" | cmp -s - "$dir/big.ppm" || { echo "our PNG does not read back as its input" >&2; exit 1; }
"$tool" decode "$dir/big.png" "$dir/ours.pam"
[ "$(tail -c 36000000 "$dir/ours.pam" | md5sum)" = "$(tail -c 36000000 "$dir/big.ppm" | md5sum)" ] ||
    { echo "our decoding differs from the input" >&2; exit 1; }
ls -l "$dir/big.png" "$dir/ours.png" | awk '{print $5, $9}'

runs=${PNG_BENCH_RUNS:-5}
hyperfine --warmup 1 --runs "$runs" --export-json "$dir/times.json" \
    -n "ours decode" "$tool decode $dir/big.png $dir/out.pam" \
    -n "pngtopam decode" "pngtopam $dir/big.png > $dir/out.pam" \
    -n "ours encode" "$tool encode $dir/big.ppm $dir/out.png" \
    -n "pnmtopng encode" "pnmtopng $dir/big.ppm > $dir/out.png" >/dev/null

python3 - "$dir/times.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
mp = 4000 * 3000 / 1e6
times = {r["command"]: r["mean"] for r in runs}
for name, t in times.items():
    print(f"{name:18s} {t:7.3f} s   {mp / t:7.1f} megapixels/s")
for what, theirs in (("decode", "pngtopam"), ("encode", "pnmtopng")):
    print(f"ours / {theirs} {what} speed: {times[f'{theirs} {what}'] / times[f'ours {what}']:.2f}")
PY
