#!/usr/bin/env bash
# The checker of random histories for a long time (docs/reliability.md): new seeds for SECONDS (default an hour),
# the first seed printed first; failing histories are shrunk and written to tests/machines/histories/.
#   bash scripts/history_check.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-3600}"
cmake --preset native >/dev/null
cmake --build --preset native -j4 --target history_check_tests
mkdir -p tests/machines/histories
VLMIDE_HISTORY_SECONDS="$seconds" VLMIDE_HISTORY_DIR="$PWD/tests/machines/histories" \
    build/native/tests/reliability/history_check_tests --gtest_filter=HistoryCheck.NewSeeds
