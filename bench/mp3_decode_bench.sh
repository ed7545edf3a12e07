#!/usr/bin/env bash
# Whole-process MP3 decoding speed: a 3-minute 128 kbit/s stereo file made
# with sox and lame, decoded by mediaconv, mpg123 and madplay to nothing, the
# runs alternating. Prints each decoder's times and the ratios of their time
# to ours (above 1: mediaconv is faster), with the load average.
#
# usage: bench/mp3_decode_bench.sh [path/to/mediaconv]   (default build/mediaconv)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
race=${PROCESS_RACE:-$(dirname "$binary")/bench/process_race}
[ -x "$race" ] || { echo "no race timer at $race (built with the benchmarks)" >&2; exit 1; }
for tool in sox lame madplay mpg123; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
duration=180
sox -n -r 44100 -c 2 -b 16 "$dir/in.wav" synth "$duration" sine 100-8000 sine 440 pinknoise gain -10
lame --quiet -b 128 "$dir/in.wav" "$dir/f.mp3"
rm "$dir/in.wav"

"$race" "${MP3_BENCH_RUNS:-5}" \
    mediaconv "$binary -i $dir/f.mp3 -f s16le -y /dev/null" \
    mpg123 "mpg123 -q -t $dir/f.mp3" \
    madplay "madplay -q -o null:/dev/null $dir/f.mp3"
