#!/usr/bin/env bash
# Configures and builds both builds (native and windows), and the native ThreadSanitizer build of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
if [ "${VLMIDE_SKIP_TSAN:-0}" != 1 ]; then
  cmake --preset native-tsan >/dev/null
  cmake --build --preset native-tsan -j"$jobs" --target system_tests
fi
