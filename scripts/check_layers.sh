#!/usr/bin/env bash
# Checks that the sources' includes point down the layers only:
#   util <- platform <- codec (core) <- dsp <- codecs/*
#   codec <- container <- formats (which sees only the codec list of codecs/,
#   the H.264 unit walkers its muxers share with the H.264 codecs and the LZW
#   reader the animated GIF reader shares with the GIF codec)
#   codec <- scaler;  frontend on top of everything.
# Tests and benchmarks may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
  case "$1" in
    util) echo "util" ;;
    platform) echo "util platform" ;;
    codec) echo "util platform codec" ;;
    dsp) echo "util platform codec dsp" ;;
    codecs) echo "util platform codec dsp codecs" ;;
    container) echo "util platform codec container" ;;
    formats) echo "util platform codec container formats codecs/codec_list.h codecs/h264/h264_nal.h codecs/image/lzw.h" ;;
    scaler) echo "util platform codec scaler" ;;
    frontend) echo "*" ;;
  esac
}

status=0
for layer in util platform codec dsp codecs container formats scaler frontend; do
  ok=$(allowed "$layer")
  [ "$ok" = "*" ] && continue
  while IFS=: read -r file _ target; do
    target=${target#*\"}
    target=${target%%\"*}
    top=${target%%/*}
    pass=0
    for a in $ok; do
      if [ "$a" = "$top" ] || [ "$a" = "$target" ]; then pass=1; fi
    done
    if [ $pass = 0 ]; then
      echo "layer violation: $file includes $target ($layer may include: $ok)"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$layer" --include='*.cpp' --include='*.h' || true)
done
[ $status = 0 ] && echo "layers: every include points down"
exit $status
