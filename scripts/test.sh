#!/usr/bin/env bash
# Installs what is needed, builds and runs every test. --sanitize: the same under ASan + UBSan;
# --tsan: the threaded tests (worker pool) under ThreadSanitizer; --long: also the tests that write
# files of gigabytes (label "long"), which the default run leaves out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_layers.sh
dir=build
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
if [ "${1:-}" = "--tsan" ]; then
  export TSAN_OPTIONS=halt_on_error=1
  bash scripts/build.sh --tsan
  exec ctest --test-dir build-tsan -R 'WorkerPool' --output-on-failure -j "$(nproc)"
fi
if [ "${1:-}" = "--long" ]; then
  bash scripts/build.sh
  MEDIACONV_LONG_TESTS=1 exec ctest --test-dir build --output-on-failure -j "$(nproc)"
fi
bash scripts/build.sh "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE long
# Every fuzz target for a few seconds from its seeds (clang, ASan + UBSan, in build-fuzz/).
if [ -z "${1:-}" ]; then
  bash tests/fuzz/run.sh --smoke
fi
