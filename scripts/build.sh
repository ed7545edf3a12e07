#!/usr/bin/env bash
# Configures and builds into build/ (build-asan/ with --sanitize, build-tsan/ with --tsan);
# --demo builds only the converter, without tests or benchmarks, into build-demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
args=()
targets=()
if [ "${1:-}" = "--demo" ]; then
  dir=build-demo
  args=(-DMEDIACONV_TESTS=OFF -DMEDIACONV_BENCH=OFF)
  targets=(--target mediaconv)
elif [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  args=(-DMEDIACONV_SANITIZE=ON -DMEDIACONV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
elif [ "${1:-}" = "--tsan" ]; then
  dir=build-tsan
  args=(-DMEDIACONV_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
fi
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
# On a shared machine several builds run at once: ninja starts no new
# compiler while the load is above twice the processor count, so memory is
# not exhausted; alone, a build uses every processor.
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" -- -l "$(( $(nproc) * 2 ))"
