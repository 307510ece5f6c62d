#!/usr/bin/env bash
# Builds both builds and runs every test: the native tests, all of them again under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the windows tests under Wine in a throw-away prefix inside
# the build tree (among them the native-against-Wine comparison of every untimed machine file, which needs the
# native build made first); last the benchmarks of both builds in their short form.
# Each phase starts with a banner; every test phase runs even when an earlier one failed, and the last line names
# each phase's verdict. VLMIDE_JOBS sets the parallelism (default: the processors, nproc); VLMIDE_SKIP_TSAN,
# VLMIDE_SKIP_ASAN and VLMIDE_SKIP_FUZZ=1 leave those phases out.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${VLMIDE_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: VLMIDE_JOBS must be a whole number from 1, not \"$jobs\"" >&2
  exit 2
fi
export VLMIDE_JOBS=$jobs
# Tests that wait on the handshake's 5 s limit spend their time sleeping: run more of them than there are cores.
parallel=$(( jobs < 4 ? 8 : jobs * 2 ))

verdicts=()
failed=0
banner() { printf '\n==== test.sh: %s ====\n' "$1"; }
# phase NAME COMMAND...: runs it under its banner and keeps its verdict.
phase() {
  local name=$1
  shift
  banner "$name"
  local start=$SECONDS
  if "$@"; then
    verdicts+=("$name passed")
  else
    verdicts+=("$name FAILED")
    failed=1
  fi
  echo "test.sh: $name took $(( SECONDS - start )) s"
}
skipped() { banner "$1"; echo "test.sh: $1 skipped ($2)"; verdicts+=("$1 skipped"); }
summary() {
  local IFS=','
  local line="${verdicts[*]}"
  printf '\ntest.sh: %s\n' "${line//,/, }"
}

phase build bash scripts/build.sh
if [ "$failed" != 0 ]; then
  summary
  exit 1
fi

phase native ctest --preset native -j"$parallel"

if [ "${VLMIDE_SKIP_TSAN:-0}" != 1 ]; then
  phase native-tsan ctest --preset native-tsan -j"$parallel"
else
  skipped native-tsan VLMIDE_SKIP_TSAN=1
fi
if [ "${VLMIDE_SKIP_ASAN:-0}" != 1 ]; then
  phase native-asan ctest --preset native-asan -j"$parallel"
else
  skipped native-asan VLMIDE_SKIP_ASAN=1
fi
if [ "${VLMIDE_SKIP_FUZZ:-0}" != 1 ]; then
  # A few seconds per fuzzer; docs/reliability.md gives the long run.
  phase fuzz bash fuzz/run.sh 3
else
  skipped fuzz VLMIDE_SKIP_FUZZ=1
fi

windows_tests() {
  # One Wine prefix for the windows tests, made before they run in parallel.
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w || true
  fi
  # One Wine server for the whole run. A server that Wine starts on demand ends as soon as its last process does,
  # and the registry's volatile keys (the published data set) end with it; the tests read them from a process
  # that starts after the publishing one has ended.
  # `wineserver -p` cannot make a server that already runs persistent (it answers 2), and one that a program
  # started on demand ends with its last process (Debian's wineserver runs it with -p0), resetting the connection
  # of a program that starts as it ends ("recvmsg: Connection reset by peer"): any server of this prefix is ended
  # first. The prefix's own services start with the first program and live as long as the server: started here,
  # they hold no test's output open, which ctest would wait for.
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
  /usr/lib/wine/wineserver -p || true
  trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
  ctest --preset windows -j"$parallel"
}
phase windows windows_tests

# The benchmarks of both builds in their short form: they build and run, and nothing is timed.
phase bench bash scripts/bench.sh --short

summary
exit "$failed"
