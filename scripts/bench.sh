#!/usr/bin/env bash
# Runs the benchmarks of both builds and writes docs/performance.md: the native ones from the bench preset (Google
# Benchmark, release), the windows program under Wine over the shipped DLL, twice (wineserver and the program on one
# core, then unpinned), and callgrind's instruction counts.
# A full run also builds the planted variants (scripts/bench_plants.py) and runs the figures that catch them.
# --short: a few steps of each, as CI runs them; nothing is timed against a goal, no variant is built and docs/ is
# left alone (the report goes to build/bench/results/performance.md). What it needs built: the bench preset's
# vlmide_bench and refresh_instructions, and the windows preset's vlmide_wine_bench and vlmide (with the DLLs it
# loads); this script builds them.
# --plant: only the planted variants, each a scratch copy built under build/plant/, with their figures; the report
# of the last full run's figures beside them goes to build/bench/results/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VLMIDE_JOBS:-$(nproc)}
short=()
if [ "${1:-}" = --short ]; then short=(--short); fi
if [ "${1:-}" = --plant ]; then
  results=build/bench/results
  mkdir -p "$results"
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j"$jobs"
  python3 scripts/bench_plants.py --results "$results" --jobs "$jobs"
  python3 scripts/bench_report.py --build build/bench --results "$results" --output "$results/performance.md"
  exit 0
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target vlmide_wine_bench vlmide

results=build/bench/results
mkdir -p "$results"
build/bench/bench/vlmide_bench "${short[@]}" --bench-results="$results/native.jsonl"

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
fi
# Each placement starts its own wineserver for this prefix: the one the first run leaves would keep its placement.
# wineserver inherits the CPU affinity of the program that starts it, so under taskset both share one core.
core=$(( $(nproc) - 1 ))
: >"$results/windows.jsonl"
rm -f "$results/plants.jsonl" "$results/hung.jsonl"
for placement in "one core" unpinned; do
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w || true
  pin=()
  if [ "$placement" = "one core" ]; then pin=(taskset -c "$core"); fi
  (cd build/windows/bin && "${pin[@]}" /usr/lib/wine/wine64 vlmide_wine_bench.exe "${short[@]}" \
     "--placement=$placement") >>"$results/windows.jsonl"
done
"$wineserver" -k 2>/dev/null || true
# The wineserver requests of one steady refresh, from the server's own trace (one core, as the timed run).
trace="$PWD/$results/server-trace.txt"
(cd build/windows/bin && WINEDEBUG=+server taskset -c "$core" /usr/lib/wine/wine64 vlmide_wine_bench.exe \
   --count-requests 2>"$trace" >/dev/null)
python3 scripts/wine_requests.py "$trace" "$results/wine_requests.jsonl"
rm -f "$trace"
"$wineserver" -k 2>/dev/null || true

if [ ${#short[@]} -eq 0 ]; then
  # A minute and more: the host's commands while a device's request waits its time-out.
  build/bench/bench/vlmide_bench --hung="$results/hung.jsonl"
  python3 scripts/bench_plants.py --results "$results" --jobs "$jobs"
  python3 scripts/bench_report.py --build build/bench --results "$results" --output docs/performance.md
else
  python3 scripts/bench_report.py --build build/bench --results "$results" --output "$results/performance.md" --short
fi
