#!/usr/bin/env bash
# Whole-process JPEG decoding speed: a 4000x3000 baseline 4:2:0 JPEG (made
# here by cjpeg from a textured picture) decoded by mediaconv to raw video and
# by libjpeg-turbo's djpeg (its SIMD, accurate integer transform) to a PPM;
# and an MJPEG AVI of 200 640x480 pictures (GStreamer jpegenc ! avimux)
# decoded by mediaconv beside djpeg run on each of its pictures, the runs
# alternating. Prints the times and the ratios of the others' time to ours
# (above 1: mediaconv is faster; the full kit's picture against the plain
# kit's is the goal, at least 1), with the load average.
#
# usage: bench/jpeg_decode_bench.sh [path/to/mediaconv]   (default build/mediaconv)
#        JPEG_BENCH_RUNS=N sets the runs of each decoder (default 5)
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
for tool in cjpeg djpeg python3 gst-launch-1.0; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }
binary=$(realpath "$binary")
race=${PROCESS_RACE:-$(dirname "$binary")/bench/process_race}
[ -x "$race" ] || { echo "no race timer at $race (built with the benchmarks)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - > "$dir/big.ppm" <<'PY'
import math, random, sys
# Smooth waves with a little noise, as a photograph: 32 distinct rows, each
# output row one of them with a noise row of its own mixed in by XOR of the
# low bits.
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
cjpeg -quality 85 -outfile "$dir/big.jpg" "$dir/big.ppm"
rm "$dir/big.ppm"
gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=200 ! video/x-raw,width=640,height=480,framerate=25/1 \
    ! jpegenc quality=85 ! avimux ! filesink location="$dir/clip.avi"
mkdir "$dir/frames"
gst-launch-1.0 -q filesrc location="$dir/clip.avi" ! avidemux ! multifilesink location="$dir/frames/%03d.jpg"

runs=${JPEG_BENCH_RUNS:-5}
echo "one 4000x3000 picture: the full kit against the plain one and djpeg"
"$race" "$runs" \
    "mediaconv picture" "$binary -f mjpeg -i $dir/big.jpg -f rawvideo -y /dev/null" \
    "mediaconv picture (plain kit)" "$binary -dsp_mask 0xffff -f mjpeg -i $dir/big.jpg -f rawvideo -y /dev/null" \
    "djpeg picture" "djpeg -dct int -outfile /dev/null $dir/big.jpg"
echo "200 640x480 pictures of an MJPEG AVI, beside djpeg run on each"
"$race" "$runs" \
    "mediaconv clip" "$binary -i $dir/clip.avi -f rawvideo -y /dev/null" \
    "mediaconv clip (plain kit)" "$binary -dsp_mask 0xffff -i $dir/clip.avi -f rawvideo -y /dev/null" \
    "djpeg clip" "for f in $dir/frames/*.jpg; do djpeg -dct int -outfile /dev/null \$f; done"
