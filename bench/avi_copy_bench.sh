#!/usr/bin/env bash
# Stream copy of a large raw-video AVI beside cat of the same file: 1280x720
# I420 pictures from GStreamer (about 230 MB), copied into a new file on the
# same disk and into /dev/null:
#   mediaconv -y -i raw.avi -vcodec copy out.avi   beside   cat raw.avi > out
# The runs alternate, each starting with no copy left of the run before.
# Prints the times and the ratio cat's time / ours (1 is as fast as cat; the
# goal is at least 0.8), with the load average.
#
# usage: bench/avi_copy_bench.sh [path/to/mediaconv]   (default build/mediaconv)
# AVI_COPY_BENCH_FRAMES (default 166) and AVI_COPY_BENCH_RUNS (default 5)
# change the size and the runs; AVI_COPY_BENCH_DIR the folder (default: a new
# one under the working directory, so the copy stays on the disk of the work).
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in gst-launch-1.0 python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }
binary=$(realpath "$binary")
race=${PROCESS_RACE:-$(dirname "$binary")/bench/process_race}
[ -x "$race" ] || { echo "no race timer at $race (built with the benchmarks)" >&2; exit 1; }
frames=${AVI_COPY_BENCH_FRAMES:-166}
runs=${AVI_COPY_BENCH_RUNS:-5}

dir=$(mktemp -d "${AVI_COPY_BENCH_DIR:-$PWD}/avi-copy-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
gst-launch-1.0 -q videotestsrc num-buffers="$frames" \
    ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! avimux ! filesink location="$dir/raw.avi"
cat "$dir/raw.avi" >/dev/null  # in the page cache for both

echo "into a new file"
"$race" --prepare "rm -f $dir/ours.avi $dir/theirs.avi" "$runs" \
    mediaconv "$binary -y -i $dir/raw.avi -vcodec copy $dir/ours.avi" \
    cat "cat $dir/raw.avi > $dir/theirs.avi"
echo "into /dev/null"
"$race" "$runs" \
    mediaconv "$binary -y -i $dir/raw.avi -vcodec copy -f avi /dev/null" \
    cat "cat $dir/raw.avi > /dev/null"
