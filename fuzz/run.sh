#!/usr/bin/env bash
# Seeds and runs every fuzzer of the native-asan build (clang) for SECONDS each (default 5), as many at once as
# there are processors,
# and prints the executions per target. Exits non-zero when a fuzzer found a crash (its input is kept under
# build/native-asan/artifacts). The corpora grow under build/native-asan/corpus between runs.
#   bash fuzz/run.sh            the short run of CI
#   bash fuzz/run.sh 3600       an hour per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=build/native-asan
corpus=$build/corpus
artifacts=$build/artifacts
fixtures=../shared/fixtures
mkdir -p "$artifacts"

decoders="fuzz_csmi_raid_config fuzz_inquiry_chain fuzz_identify_data fuzz_wear_log_page fuzz_rom_window"
targets="$decoders fuzz_identify fuzz_ata_replies fuzz_read_log fuzz_csmi fuzz_xide fuzz_inquiry fuzz_option_rom
  fuzz_machine_file fuzz_recorded_replay"
for target in $targets; do mkdir -p "$corpus/$target"; done
# The decoder fuzzers start from the committed replies of the example and test machines (fuzz/corpus).
for target in $decoders; do cp fuzz/corpus/"$target"/* "$corpus/$target/"; done
# The machine files and scripts of the project; the real IDENTIFY replies of the shared fixtures. The reply
# fuzzers start from the example machines themselves (an empty input changes no reply).
for file in examples/*.json examples/scripts/*.json tests/machines/*.json tests/tools/machines/*.json; do
  [ -f "$file" ] && cp "$file" "$corpus/fuzz_machine_file/$(basename "$(dirname "$file")")-$(basename "$file")"
done
if [ -d "$fixtures/identify" ]; then
  cp "$fixtures"/identify/*.bin "$corpus/fuzz_identify/"
  cp "$fixtures"/identify/*.bin "$corpus/fuzz_identify_data/"
  # Each real inquiry reply (hex text with # comments) as fuzz_inquiry's input: its length, then its bytes.
  for file in "$fixtures"/inquiry/*.hex; do
    python3 - "$file" "$corpus/fuzz_inquiry/$(basename "$file" .hex)" <<'PY'
import sys
text = "".join(line.split("#")[0] for line in open(sys.argv[1]))
data = bytes.fromhex("".join(text.split()))[:255]
open(sys.argv[2], "wb").write(bytes([len(data)]) + data)
PY
  done
else
  echo "fuzz: $fixtures absent, fuzz_identify and fuzz_inquiry start without the real replies"
fi

# ROM windows for fuzz_option_rom: a header with the signature, markers of both kinds in mixed case, one whole
# and one cut short, among copies of the marker without its last byte.
python3 - "$corpus/fuzz_option_rom" <<'PY'
import sys
mega, ami = b"IDE RAID BIOS Version ", b"Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version "
for name, marker, signature in (("mega", mega, b"MegaRAID"), ("ami", ami, b"HyperDisk")):
    head = b"\x55\xaa\x08\x00\x00\x00" + signature
    body = marker[:-1] * 5 + marker.swapcase() + b"2.31\x00" + marker[:-3]
    open(f"{sys.argv[1]}/seed-{name}", "wb").write(head + body)
PY

# The targets run VLMIDE_JOBS at a time (default: the processors), each on its own corpus; the table comes out in
# the targets' order once all have ended.
jobs=${VLMIDE_JOBS:-$(nproc)}
run_target() {
  local target=$1 dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  if "$build/fuzz/$target" "$corpus/$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$artifacts/$target-" >"$build/$target.log" 2>&1; then
    echo 0 >"$build/$target.crashes"
  else
    echo 1 >"$build/$target.crashes"
  fi
}
running=0
for target in $targets; do
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-22s %12s %10s %8s\n' target executions per-second crashes
for target in $targets; do
  log=$build/$target.log
  crashes=$(cat "$build/$target.crashes" 2>/dev/null || echo 1)
  [ "$crashes" = 0 ] || status=1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-22s %12s %10s %8s\n' "$target" "${runs:-?}" "${rate:-?}" "$crashes"
  [ "$crashes" = 0 ] || tail -40 "$log"
done
exit $status
