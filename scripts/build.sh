#!/usr/bin/env bash
# Configures and builds both builds (native, with the native benchmarks, and windows), and the native builds of the
# tests under ThreadSanitizer (g++) and under AddressSanitizer with UndefinedBehaviorSanitizer (clang), the latter
# with the libFuzzer targets.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VLMIDE_JOBS:-$(nproc)}
# VLMIDE_WERROR=ON (as CI sets it) fails the build on any compiler warning.
werror=-DVLMIDE_WERROR=${VLMIDE_WERROR:-OFF}
cmake --preset native "$werror" >/dev/null
cmake --build --preset native -j"$jobs"
cmake --preset windows "$werror" >/dev/null
cmake --build --preset windows -j"$jobs"
if [ "${VLMIDE_SKIP_TSAN:-0}" != 1 ]; then
  cmake --preset native-tsan "$werror" >/dev/null
  cmake --build --preset native-tsan -j"$jobs"
fi
# One clang build for the AddressSanitizer tests and the fuzzers: needed unless both are left out.
if [ "${VLMIDE_SKIP_ASAN:-0}" != 1 ] || [ "${VLMIDE_SKIP_FUZZ:-0}" != 1 ]; then
  cmake --preset native-asan "$werror" >/dev/null
  cmake --build --preset native-asan -j"$jobs"
fi
