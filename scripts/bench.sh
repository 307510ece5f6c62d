#!/usr/bin/env bash
# Runs the benchmarks of both builds and writes docs/performance.md: the native ones from the bench preset (Google
# Benchmark, release), the windows program under Wine over the shipped DLL, twice (wineserver and the program on one
# core, then unpinned), and callgrind's instruction counts.
# --short: a few steps of each, as CI runs them, from the native build's benchmarks (scripts/build.sh built them):
# nothing is timed against a goal and docs/ is left alone (the report goes to build/native/bench-results/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VLMIDE_JOBS:-$(nproc)}
short=()
if [ "${1:-}" = --short ]; then short=(--short); fi

if [ ${#short[@]} -eq 0 ]; then
  build=build/bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j"$jobs"
  results=$build/results
else
  build=build/native
  cmake --preset native >/dev/null
  cmake --build --preset native -j"$jobs" --target vlmide_bench refresh_instructions
  results=$build/bench-results
fi
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target vlmide_wine_bench vlmide

mkdir -p "$results"
"$build"/bench/vlmide_bench "${short[@]}" --bench-results="$results/native.jsonl"

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
fi
# Each placement starts its own wineserver for this prefix: the one the first run leaves would keep its placement.
# wineserver inherits the CPU affinity of the program that starts it, so under taskset both share one core.
core=$(( $(nproc) - 1 ))
: >"$results/windows.jsonl"
for placement in "one core" unpinned; do
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w || true
  pin=()
  if [ "$placement" = "one core" ]; then pin=(taskset -c "$core"); fi
  (cd build/windows/bin && "${pin[@]}" /usr/lib/wine/wine64 vlmide_wine_bench.exe "${short[@]}" \
     "--placement=$placement") >>"$results/windows.jsonl"
done
"$wineserver" -k 2>/dev/null || true

if [ ${#short[@]} -eq 0 ]; then
  python3 scripts/bench_report.py --build "$build" --results "$results" --output docs/performance.md
else
  python3 scripts/bench_report.py --build "$build" --results "$results" --output "$results/performance.md" --short
fi
