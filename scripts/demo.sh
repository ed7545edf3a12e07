#!/usr/bin/env bash
# Installs what is needed, builds, and runs two real conversions on samples made here:
# a stereo 44.1 kHz WAV resampled to mono 22.05 kHz, and a 640x480 YUV4MPEG clip scaled to 176x144.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
out=demo-output
mkdir -p "$out"
sox -n -r 44100 -c 2 -b 16 "$out/tone.wav" synth 3 sine 440 sine 660
./build/mediaconv -y -i "$out/tone.wav" -ar 22050 -ac 1 "$out/tone-22k-mono.wav"
soxi "$out/tone-22k-mono.wav"
gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=25 \
  ! video/x-raw,format=I420,width=640,height=480,framerate=25/1 ! y4menc ! filesink location="$out/bars.y4m"
./build/mediaconv -y -i "$out/bars.y4m" -s 176x144 "$out/bars-qcif.y4m"
head -c 80 "$out/bars-qcif.y4m" | head -n 1
echo "demo files are in $out/"
