#!/usr/bin/env bash
# Whole-process FLAC speed against the flac tool on the same 3-minute
# stereo 44.1 kHz 16-bit file (music-like sound made with sox):
#   encode: mediaconv -i f.wav -acodec flac out.flac  beside  flac -5
#   decode: mediaconv -i f.flac out.wav               beside  flac -d
# Prints mean and fastest times, the speed ratios (above 1: mediaconv is
# faster) and both encoders' file sizes.
#
# usage: bench/flac_bench.sh [path/to/mediaconv]   (default build/mediaconv)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in sox flac hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }
runs=${FLAC_BENCH_RUNS:-7}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
duration=180
sox -V1 -D -n -r 44100 -c 2 -b 16 "$dir/f.wav" synth "$duration" pluck C3 pluck G3 sine 110 pinknoise \
    vol 0.4 tremolo 2 40 reverb 40
flac -s -f -5 -o "$dir/f.flac" "$dir/f.wav"

hyperfine --warmup 1 --runs "$runs" --export-json "$dir/encode.json" \
    -n mediaconv "$binary -y -i $dir/f.wav -acodec flac $dir/ours.flac" \
    -n "flac -5" "flac -s -f -5 -o $dir/theirs.flac $dir/f.wav" >/dev/null
hyperfine --warmup 1 --runs "$runs" --export-json "$dir/decode.json" \
    -n mediaconv "$binary -y -i $dir/f.flac $dir/ours.wav" \
    -n "flac -d" "flac -s -f -d -o $dir/theirs.wav $dir/f.flac" >/dev/null

python3 - "$dir" "$duration" <<'PY'
import json, os, sys
d, duration = sys.argv[1], float(sys.argv[2])
for task, tool in (("encode", "flac -5"), ("decode", "flac -d")):
    runs = {r["command"]: r for r in json.load(open(f"{d}/{task}.json"))["results"]}
    for name, r in runs.items():
        print(f"{task} {name:10s} mean {r['mean']:6.3f} s  fastest {r['min']:6.3f} s  "
              f"{duration / r['mean']:6.0f}x real time")
    ours, theirs = runs["mediaconv"], runs[tool]
    print(f"{task} speed mediaconv / {tool}: {theirs['mean'] / ours['mean']:.2f} (mean), "
          f"{theirs['min'] / ours['min']:.2f} (fastest)")
a, b = os.path.getsize(f"{d}/ours.flac"), os.path.getsize(f"{d}/theirs.flac")
print(f"size mediaconv {a} bytes, flac -5 {b} bytes: {100.0 * (a - b) / b:+.2f} %")
PY
