#!/usr/bin/env bash
# Whole-process MP3 decoding speed: a 3-minute 128 kbit/s stereo file made
# with sox and lame, decoded by mediaconv, madplay and mpg123 to nothing.
# Prints each decoder's mean time and real-time factor (audio seconds per
# second of decoding).
#
# usage: bench/mp3_decode_bench.sh [path/to/mediaconv]   (default build/mediaconv)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in sox lame madplay mpg123 hyperfine; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
duration=180
sox -n -r 44100 -c 2 -b 16 "$dir/in.wav" synth "$duration" sine 100-8000 sine 440 pinknoise gain -10
lame --quiet -b 128 "$dir/in.wav" "$dir/f.mp3"
rm "$dir/in.wav"

hyperfine --warmup 1 --runs 5 --export-json "$dir/times.json" \
    -n mediaconv "$binary -i $dir/f.mp3 -f s16le -y /dev/null" \
    -n madplay "madplay -q -o null:/dev/null $dir/f.mp3" \
    -n mpg123 "mpg123 -q -t $dir/f.mp3" >/dev/null

python3 - "$dir/times.json" "$duration" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
duration = float(sys.argv[2])
times = {r["command"]: r["mean"] for r in runs}
for name, t in times.items():
    print(f"{name:10s} {t:7.3f} s   {duration / t:7.1f}x real time")
if "mediaconv" in times and "madplay" in times:
    print(f"mediaconv / madplay speed: {times['madplay'] / times['mediaconv']:.2f}")
if "mediaconv" in times and "mpg123" in times:
    print(f"mediaconv / mpg123 speed:  {times['mpg123'] / times['mediaconv']:.2f}")
PY
