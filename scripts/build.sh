#!/usr/bin/env bash
# Configures and builds both builds (native, with the native benchmarks, and windows), and the native builds of the
# tests under ThreadSanitizer (g++) and under AddressSanitizer with UndefinedBehaviorSanitizer (clang), the latter
# with the libFuzzer targets.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VLMIDE_JOBS:-$(nproc)}
# VLMIDE_WERROR=ON (as CI sets it) fails the build on any compiler warning; VLMIDE_UNITY_BATCH=0 (CI's) compiles
# each target as one unit, the fewest compiler seconds and every clash of two files' local names at once.
werror=-DVLMIDE_WERROR=${VLMIDE_WERROR:-OFF}
unity=-DVLMIDE_UNITY_BATCH=${VLMIDE_UNITY_BATCH:-8}
cmake --preset native "$werror" "$unity" >/dev/null
cmake --build --preset native -j"$jobs"
cmake --preset windows "$werror" "$unity" >/dev/null
cmake --build --preset windows -j"$jobs"
if [ "${VLMIDE_SKIP_TSAN:-0}" != 1 ]; then
  cmake --preset native-tsan "$werror" "$unity" >/dev/null
  cmake --build --preset native-tsan -j"$jobs"
fi
# One clang build for the AddressSanitizer tests and the fuzzers: needed unless both are left out.
if [ "${VLMIDE_SKIP_ASAN:-0}" != 1 ] || [ "${VLMIDE_SKIP_FUZZ:-0}" != 1 ]; then
  cmake --preset native-asan "$werror" "$unity" >/dev/null
  cmake --build --preset native-asan -j"$jobs"
fi
