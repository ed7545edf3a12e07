#!/usr/bin/env bash
# Runs checkasm on an emulated AMD Phenom (MMX2, 3DNow!, 3DNow! extended,
# SSE, SSE2), for the members this machine cannot run. Exits 77 (skipped)
# without qemu-x86_64.
set -euo pipefail
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  echo "checkasm: qemu-x86_64 is not installed (Debian qemu-user): the 3DNow! members are not checked"
  exit 77
fi
exec qemu-x86_64 -cpu phenom "$@"
