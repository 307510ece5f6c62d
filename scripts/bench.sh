#!/usr/bin/env bash
# Runs the benchmarks of both builds and writes docs/performance.md: the native ones from the bench preset (Google
# Benchmark, release), the windows program under Wine over the shipped DLL, and callgrind's instruction counts.
# --short: a few steps of each, as CI runs them; nothing is timed against a goal and docs/ is left alone (the
# report goes to build/bench/results/performance.md).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VLMIDE_JOBS:-$(nproc)}
short=()
if [ "${1:-}" = --short ]; then short=(--short); fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target vlmide_wine_bench vlmide

results=build/bench/results
mkdir -p "$results"
build/bench/bench/vlmide_bench "${short[@]}" --bench-results="$results/native.jsonl"

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
(cd build/windows/bin && /usr/lib/wine/wine64 vlmide_wine_bench.exe "${short[@]}") >"$results/windows.jsonl"

if [ ${#short[@]} -eq 0 ]; then
  python3 scripts/bench_report.py --build build/bench --results "$results" --output docs/performance.md
else
  python3 scripts/bench_report.py --build build/bench --results "$results" --output "$results/performance.md" --short
fi
