#!/usr/bin/env bash
# Stream copy of a large raw-video AVI beside cat of the same file: 1280x720
# I420 pictures from GStreamer (about 230 MB), copied into a new file on the
# same disk and into /dev/null:
#   mediaconv -y -i raw.avi -vcodec copy out.avi   beside   cat raw.avi > out
# Prints mean and fastest times and the throughput ratio mediaconv / cat
# (1 is as fast as cat; the goal is at least 0.8).
#
# usage: bench/avi_copy_bench.sh [path/to/mediaconv]   (default build/mediaconv)
# AVI_COPY_BENCH_FRAMES (default 166) and AVI_COPY_BENCH_RUNS (default 20)
# change the size and the runs; AVI_COPY_BENCH_DIR the folder (default: a new
# one under the working directory, so the copy stays on the disk of the work).
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in gst-launch-1.0 hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }
binary=$(realpath "$binary")
frames=${AVI_COPY_BENCH_FRAMES:-166}
runs=${AVI_COPY_BENCH_RUNS:-20}

dir=$(mktemp -d "${AVI_COPY_BENCH_DIR:-$PWD}/avi-copy-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
gst-launch-1.0 -q videotestsrc num-buffers="$frames" \
    ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! avimux ! filesink location="$dir/raw.avi"
cat "$dir/raw.avi" >/dev/null  # in the page cache for both

hyperfine --warmup 3 --runs "$runs" --export-json "$dir/file.json" \
    --prepare "rm -f $dir/ours.avi $dir/theirs.avi" \
    -n mediaconv "$binary -y -i $dir/raw.avi -vcodec copy $dir/ours.avi" \
    -n cat "cat $dir/raw.avi > $dir/theirs.avi" >/dev/null
hyperfine --warmup 3 --runs "$runs" --export-json "$dir/null.json" --output=null \
    -n mediaconv "$binary -y -i $dir/raw.avi -vcodec copy -f avi /dev/null" \
    -n cat "cat $dir/raw.avi" >/dev/null

python3 - "$dir" <<'PY'
import json, os, sys
d = sys.argv[1]
size = os.path.getsize(f"{d}/raw.avi") / 1e6
for task in ("file", "null"):
    runs = {r["command"]: r for r in json.load(open(f"{d}/{task}.json"))["results"]}
    for name, r in runs.items():
        print(f"to {task:4s} {name:9s} mean {r['mean']:6.3f} s  fastest {r['min']:6.3f} s  "
              f"{size / r['mean']:7.0f} MB/s")
    ours, theirs = runs["mediaconv"], runs["cat"]
    print(f"to {task:4s} throughput mediaconv / cat: {theirs['mean'] / ours['mean']:.2f} (mean), "
          f"{theirs['min'] / ours['min']:.2f} (fastest)")
PY
