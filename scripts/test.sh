#!/usr/bin/env bash
# Builds both builds and runs every test: the native tests, all of them again under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the windows tests under Wine in a throw-away prefix inside
# the build tree (among them the native-against-Wine comparison of every untimed machine file, which needs the
# native build made first); last the benchmarks of both builds in their short form.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc)
# Tests that wait on the handshake's 5 s limit spend their time sleeping: run more of them than there are cores.
parallel=$(( jobs < 4 ? 8 : jobs * 2 ))

ctest --preset native -j"$parallel"

if [ "${VLMIDE_SKIP_TSAN:-0}" != 1 ]; then
  ctest --preset native-tsan -j"$parallel"
fi
if [ "${VLMIDE_SKIP_ASAN:-0}" != 1 ]; then
  ctest --preset native-asan -j"$parallel"
fi
if [ "${VLMIDE_SKIP_FUZZ:-0}" != 1 ]; then
  # A few seconds per fuzzer; docs/reliability.md gives the long run.
  bash fuzz/run.sh 3
fi

# One Wine prefix for the windows tests, made before they run in parallel.
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
# One Wine server for the whole run. A server that Wine starts on demand ends as soon as its last process does,
# and the registry's volatile keys (the published data set) end with it; the tests read them from a process that
# starts after the publishing one has ended.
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

# The benchmarks of both builds in their short form: they build and run, and nothing is timed.
bash scripts/bench.sh --short
