#!/usr/bin/env bash
# Installs what is needed, builds, and runs real conversions on samples made here: a stereo 44.1 kHz
# WAV resampled to mono 22.05 kHz and encoded to FLAC and MP2, an MP3 from lame decoded to WAV, a
# 640x480 YUV4MPEG clip scaled to 176x144, and an H.264 + MP3 AVI from GStreamer copied into MP4.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --demo
out=demo-output
mkdir -p "$out"
sox -n -r 44100 -c 2 -b 16 "$out/tone.wav" synth 3 sine 440 sine 660
./build-demo/mediaconv -y -i "$out/tone.wav" -ar 22050 -ac 1 "$out/tone-22k-mono.wav"
soxi "$out/tone-22k-mono.wav"
gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=25 \
  ! video/x-raw,format=I420,width=640,height=480,framerate=25/1 ! y4menc ! filesink location="$out/bars.y4m"
./build-demo/mediaconv -y -i "$out/bars.y4m" -s 176x144 "$out/bars-qcif.y4m"
head -c 80 "$out/bars-qcif.y4m" | head -n 1
./build-demo/mediaconv -y -i "$out/tone.wav" -acodec flac "$out/tone.flac"
flac -t -s "$out/tone.flac" && echo "tone.flac verified by flac"
./build-demo/mediaconv -y -i "$out/tone.wav" -acodec mp2 -ab 192k "$out/tone.mp2"
lame --quiet "$out/tone.wav" "$out/tone.mp3"
./build-demo/mediaconv -y -i "$out/tone.mp3" "$out/tone-from-mp3.wav"
soxi "$out/tone-from-mp3.wav"
gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc \
  ! mux. audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! mux. \
  avimux name=mux ! filesink location="$out/clip.avi"
./build-demo/mediaconv -y -i "$out/clip.avi" -vcodec copy -acodec copy "$out/clip.mp4"
mediainfo --Inform="Video;%Format% %Width%x%Height% %FrameCount% frames" "$out/clip.mp4"
echo "demo files are in $out/"
