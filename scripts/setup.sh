#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config ccache \
  libgtest-dev libgmock-dev libbenchmark-dev \
  zlib1g-dev libxvidcore-dev libx264-dev libopenh264-dev \
  lame twolame mpg123 flac sox libsox-fmt-all mjpegtools \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly \
  libdv-bin libdv4-dev mediainfo tstools mkvtoolnix madplay mpeg2dec hyperfine \
  libjpeg-turbo-progs jpeginfo libcharls-dev liba52-0.7.4-dev libfaad-dev faad libmp3lame-dev libgsm1-dev \
  libgsm-tools libopencore-amrnb-dev libopencore-amrwb-dev libvo-amrwbenc-dev libvo-aacenc-dev musepack-tools wavpack \
  libogg-dev libtheora-dev oggz-tools vorbis-tools libdca-utils \
  imagemagick netpbm libtiff-tools giflib-tools pngcheck python3-pil \
  clang libclang-rt-14-dev liblzo2-dev \
  qemu-user
