#!/usr/bin/env bash
# Whole-process DTS decoding speed: 63 s of 5.1 DTS (the shared 3 s 5.1
# stream from an independent encoder, repeated 21 times: raw DTS frames
# simply follow each other), decoded to nothing by mediaconv (all six
# channels to 16-bit) and dcadec (all six channels, -o null6). Prints each
# decoder's mean time, its real-time factor and the speed ratio.
#
# usage: bench/dca_decode_bench.sh [path/to/mediaconv] [dts samples dir]
set -euo pipefail

binary=${1:-${MEDIACONV_BINARY:-build/mediaconv}}
samples=${2:-$(dirname "$0")/../../../shared/samples/dts}
for tool in dcadec hyperfine; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "no converter at $binary" >&2; exit 1; }
source_stream=$samples/dts_5.1_48k_754k5.dts
[ -f "$source_stream" ] || { echo "no 5.1 DTS stream at $source_stream" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
repeats=21
for _ in $(seq "$repeats"); do cat "$source_stream"; done > "$dir/long.dts"
duration=$(python3 -c "print($repeats * 282 * 512 / 48000)")

hyperfine --warmup 1 --runs 5 --export-json "$dir/times.json" \
    -n mediaconv "$binary -i $dir/long.dts -f s16le -y /dev/null" \
    -n dcadec "dcadec -o null6 $dir/long.dts" >/dev/null

python3 - "$dir/times.json" "$duration" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
duration = float(sys.argv[2])
times = {r["command"]: r["mean"] for r in runs}
for name, t in times.items():
    print(f"{name:10s} {t:7.3f} s   {duration / t:7.1f}x real time")
if "mediaconv" in times and "dcadec" in times:
    print(f"mediaconv / dcadec speed: {times['dcadec'] / times['mediaconv']:.2f}")
PY
