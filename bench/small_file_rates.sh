#!/usr/bin/env bash
# SIGN and ENCR (block form, default settings; ENCR to the first user) on many
# small files: files per second, from the service's start to the last input
# deleted, and the instance's processor time per file (user and system,
# read from /proc before it stops; its start-up included). Run it on two
# builds by turns to put one beside the other.
#
#   bench/small_file_rates.sh [build folder, default build] [files, default 2000]
#                             [size in KiB, default 4] [runs, default 3]
#
# The operations measured and their outputs' suffixes may be given as
# RATES_OPERATIONS="SIGN .p7s;B64E .b64" (default: SIGN and ENCR).
# The build folder must hold bin/mirelservice, bin/reg and bin/make_test_pki.
# Everything lives in a temporary folder (under $TMPDIR, or /tmp) with its own
# registry store, removed at the end. Not a test.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-2000}
kib=${3:-4}
runs=${4:-3}
bin=$build/bin
# shellcheck source=bench/signing_service.sh
. "$(dirname "$0")/signing_service.sh"
setup_signing_service Rates

rule="$profile\\rules\\Rule 1"
signing_reg add "$rule" /v "Ext num" /t REG_DWORD /d 1 /f
recipient=$(sed -n 's/^user1=//p' "$work/pki.holders")
mkdir -p "$work/source"
# One reader for all the files: a process per file takes minutes on a busy machine.
head -c $((files * kib * 1024)) /dev/urandom |
  split -b $((kib * 1024)) -a 6 -d --additional-suffix=.bin - "$work/source/s"
ticks=$(getconf CLK_TCK)

# run <operation> <output suffix>: one run; prints "files/s/ms per file".
run() {
  signing_reg add "$rule" /v Operation /t REG_SZ /d "$1" /f
  # ENCR's recipient is the value MOVE reads as "Path Out 2": MOVE makes no copy.
  if [ "$1" = MOVE ]; then
    if "$bin/reg" query "$rule" /v C0 > /dev/null 2>&1; then signing_reg delete "$rule" /v C0 /f; fi
  else
    signing_reg add "$rule" /v C0 /t REG_SZ /d "$recipient" /f
  fi
  fill_input
  sync
  local start secs pid cpu
  start=$(now)
  "$bin/mirelservice" start Rates > /dev/null
  wait_for_outputs "$2" "$files"
  while [ -n "$(ls -A "$work/in")" ]; do sleep 0.05; done
  secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  pid=$(instance_pid)
  cpu=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')
  "$bin/mirelservice" stop Rates > /dev/null
  awk -v n="$files" -v s="$secs" -v c="$cpu" -v t="$ticks" 'BEGIN { printf "%.0f/%.3f", n / s, c / t * 1000 / n }'
}

IFS=';' read -r -a operations <<< "${RATES_OPERATIONS:-SIGN .p7s;ENCR .p7e}"
for operation in "${operations[@]}"; do
  set -- $operation
  results=""
  for _ in $(seq 1 "$runs"); do results="$results $(run "$1" "$2")"; done
  echo "$1, $files x $kib KiB, files/s / processor ms per file:$results"
done
