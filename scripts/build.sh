#!/usr/bin/env bash
# Configures and builds both builds (native and windows), and the native builds of the tests under
# ThreadSanitizer and under AddressSanitizer with UndefinedBehaviorSanitizer (without the benchmarks), and the
# libFuzzer targets (clang).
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
if [ "${VLMIDE_SKIP_ASAN:-0}" != 1 ]; then
  cmake --preset native-asan "$werror" >/dev/null
  cmake --build --preset native-asan -j"$jobs"
fi
if [ "${VLMIDE_SKIP_FUZZ:-0}" != 1 ]; then
  cmake --preset native-fuzz "$werror" >/dev/null
  cmake --build --preset native-fuzz -j"$jobs"
fi
