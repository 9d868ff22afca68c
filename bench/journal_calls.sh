#!/usr/bin/env bash
# The system calls the service makes per small file, and its rate: one run
# of an instance under strace -c -f (its start-up and stop included, every
# thread and child followed), whose calls are divided by the number of
# files, then runs without strace for files per second (from the service's
# start to the last input gone). Run it on two builds to see what a change
# of the per-file path costs or saves in calls.
#
#   bench/journal_calls.sh [build folder, default build] [files, default 3000]
#                          [size in KiB, default 4] [operation, default B64E]
#                          [runs for the rate, default 3]
#
# The build folder must hold bin/mirelservice, bin/reg and bin/make_test_pki
# (or $QELM_TEST_PKI_TOOL). Everything lives in a temporary folder (under
# $TMPDIR, or /tmp) with its own registry store, removed at the end. Prints
# the calls per file, the twelve most frequent calls per file and the files
# per second of each run. Not a test.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-3000}
kib=${3:-4}
operation=${4:-B64E}
runs=${5:-3}
bin=$build/bin
command -v strace > /dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 2; }
# shellcheck source=bench/signing_service.sh
. "$(dirname "$0")/signing_service.sh"
setup_signing_service Calls
rule="$profile\\rules\\Rule 1"
signing_reg add "$rule" /v Operation /t REG_SZ /d "$operation" /f
signing_reg add "$rule" /v "Ext num" /t REG_DWORD /d 1 /f
signing_reg add "$rule" /v C0 /t REG_SZ /d "$(sed -n 's/^user1=//p' "$work/pki.holders")" /f
mkdir -p "$work/source"
for i in $(seq 1 "$files"); do head -c $((kib * 1024)) /dev/urandom > "$work/source/s$i.bin"; done
case $operation in
  B64E) ending=.b64 ;;
  HASH) ending=.hsh ;;
  SIGN) ending=.p7s ;;
  ENCR) ending=.p7e ;;
  *) echo "no output suffix known for $operation" >&2; exit 2 ;;
esac

# finish: waits until every output is there and every input gone.
finish() {
  wait_for_outputs "$ending" "$files"
  while [ -n "$(ls -A "$work/in")" ]; do sleep 0.05; done
}

fill_input
sync
strace -f -c -U calls,name -S calls -o "$work/calls.txt" "$bin/mirelservice" start Calls > /dev/null &
tracer=$!
finish
"$bin/mirelservice" stop Calls > /dev/null
wait "$tracer"
total=$(awk '$NF == "total" { print $1 }' "$work/calls.txt")
echo "$operation, $files x $kib KiB, calls per file: $(awk -v t="$total" -v n="$files" 'BEGIN { printf "%.1f", t / n }')"
awk -v n="$files" '$1 ~ /^[0-9]+$/ && $NF != "total" { printf "  %-20s %.2f\n", $2, $1 / n }' "$work/calls.txt" | head -n 12

rates=""
for _ in $(seq 1 "$runs"); do
  fill_input
  sync
  start=$(now)
  "$bin/mirelservice" start Calls > /dev/null
  finish
  rates="$rates $(awk -v a="$start" -v b="$(now)" -v n="$files" 'BEGIN { printf "%.0f", n / (b - a) }')"
  "$bin/mirelservice" stop Calls > /dev/null
done
echo "$operation, $files x $kib KiB, files/s:$rates"
