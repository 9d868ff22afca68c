#!/usr/bin/env bash
# What it costs to have every output on disk before its input is deleted:
# the service's rate on many small files, with rules that do little work per
# file (B64E, base64 of each file; HASH, a digest beside the file moved to
# the output) and with ones that sign or encrypt (SIGN, block form; ENCR to
# the first user), so that the syncs (the claim records' before each group
# of claims, one pass over each batch's outputs before their inputs go) show
# against light and ordinary work. Run it on two builds to compare, or use
# bench/small_files.sh, which alternates two builds on the same disk.
#
#   bench/durable_files.sh [build folder, default build] [files, default 2000]
#                          [size in KiB, default 4] [runs, default 3]
#                          [operations, default "B64E SIGN"]
#
# The build folder must hold bin/mirelservice and bin/reg, and
# bin/make_test_pki unless $QELM_TEST_PKI_TOOL names one (a build without
# the test hooks has none). Everything lives in a temporary folder (under $TMPDIR, or
# /tmp: the file system a service's folders are usually on) with its own
# registry store, removed at the end. Prints the files per second of each
# run, from the service's start to the last input gone, its start included.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-2000}
kib=${3:-4}
runs=${4:-3}
operations=${5:-B64E SIGN}
bin=$build/bin
# shellcheck source=bench/signing_service.sh
. "$(dirname "$0")/signing_service.sh"
setup_signing_service Durable
dn=$(sed -n 's/^user1=//p' "$work/pki.holders")
signing_reg add "$profile\\rules\\Rule 1" /v "Ext num" /t REG_DWORD /d 1 /f
signing_reg add "$profile\\rules\\Rule 1" /v C0 /t REG_SZ /d "$dn" /f

mkdir -p "$work/source"
for i in $(seq 1 "$files"); do head -c $((kib * 1024)) /dev/urandom > "$work/source/s$i.bin"; done

# run <operation> <output suffix>: one run; prints its files per second.
run() {
  signing_reg add "$profile\\rules\\Rule 1" /v Operation /t REG_SZ /d "$1" /f
  fill_input
  sync
  local start secs
  start=$(now)
  "$bin/mirelservice" start Durable > /dev/null
  wait_for_outputs "$2" "$files"
  # Done when the inputs are gone too: they go only once their outputs are on disk.
  while [ -n "$(ls -A "$work/in")" ]; do sleep 0.05; done
  secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  "$bin/mirelservice" stop Durable > /dev/null
  awk -v n="$files" -v s="$secs" 'BEGIN { printf "%.0f", n / s }'
}

suffix() {
  case $1 in
    B64E) echo .b64 ;;
    HASH) echo .hsh ;;
    SIGN) echo .p7s ;;
    ENCR) echo .p7e ;;
    *) echo "no output suffix known for $1" >&2; exit 2 ;;
  esac
}

for operation in $operations; do
  ending=$(suffix "$operation")
  rates=""
  for _ in $(seq 1 "$runs"); do rates="$rates $(run "$operation" "$ending")"; done
  echo "$operation, $files x $kib KiB, files/s:$rates"
done
