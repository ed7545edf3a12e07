#!/usr/bin/env bash
# Whole-process MPEG-2 slice-thread speed: the 720x576 stream of
# mpeg2_decode_bench.sh (250 pictures at 8 Mbit/s, a slice for each of its 36
# macroblock rows) decoded to raw video by mediaconv with -threads 4, 2 and 1,
# the runs alternating. Prints the times and the ratios of the others' time to
# that of -threads 4 (the goal: one thread at least 2.5 times as long), checks
# that every thread count gives the same pictures, and prints the load average.
#
# usage: bench/mpeg2_threads_bench.sh [path/to/mediaconv]   (default build/mediaconv)
#        MPEG2_BENCH_RUNS=N sets the runs of each (default 5)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
race=${PROCESS_RACE:-$(dirname "$binary")/bench/process_race}
[ -x "$race" ] || { echo "no race timer at $race (built with the benchmarks)" >&2; exit 1; }
for tool in mpeg2enc python3 cmp; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The stream of the decoding benchmark, made by it.
stream=$dir/f.m2v
MPEG2_BENCH_MAKE=$stream bash "$(dirname "$0")/mpeg2_decode_bench.sh" "$binary"

for t in 1 2 4; do "$binary" -threads $t -i "$stream" -f rawvideo -y "$dir/out$t.yuv" 2>/dev/null; done
cmp "$dir/out1.yuv" "$dir/out2.yuv" && cmp "$dir/out1.yuv" "$dir/out4.yuv" && echo "pictures identical with 1, 2 and 4 threads"
rm -f "$dir"/out*.yuv

"$race" "${MPEG2_BENCH_RUNS:-5}" \
    "-threads 4" "$binary -threads 4 -i $stream -f rawvideo -y /dev/null" \
    "-threads 2" "$binary -threads 2 -i $stream -f rawvideo -y /dev/null" \
    "-threads 1" "$binary -threads 1 -i $stream -f rawvideo -y /dev/null"
