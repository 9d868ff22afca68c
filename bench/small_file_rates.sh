#!/usr/bin/env bash
# SIGN and ENCR (block form, default settings; ENCR to the first user) on many
# small files: files per second, from the first file dropped into the
# running instance (its start-up and first cycle over) to the last input
# deleted, and the instance's processor time per file over that time (user
# and system, read from /proc), and its peak resident memory. Run it on two
# builds by turns to put one beside the other.
#
#   bench/small_file_rates.sh [build folder, default build] [files, default 2000]
#                             [size in KiB, default 4] [runs, default 3]
#
# The operations measured and their outputs' suffixes may be given as
# RATES_OPERATIONS="SIGN .p7s;B64E .b64" (default: SIGN and ENCR); HASH's
# outputs end in .hsh, and MOVE's keep the inputs' names (.bin). CHCK checks
# signed files ("CHCK .p7s"): the files are signed once first, by the same
# instance, and each CHCK run takes the signed copies.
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

signing_reg add "$profile\\rules\\Rule 1" /v "Ext num" /t REG_DWORD /d 1 /f
mkdir -p "$work/source"
# One reader for all the files: a process per file takes minutes on a busy machine.
head -c $((files * kib * 1024)) /dev/urandom |
  split -b $((kib * 1024)) -a 6 -d --additional-suffix=.bin - "$work/source/s"

# run <operation> <output suffix>: one run; prints "files/s/ms per file/peak MiB".
run() {
  use_operation "$1"
  local warmup=""
  if [ "$1" = CHCK ]; then
    fill_drop "$work/signed"
    warmup=$work/warmup-signed
  else
    fill_drop
  fi
  sync
  timed_run Rates "$2" "$files" "$warmup"
  echo "$run_rate/$run_cpu_ms/$run_peak_mib"
}

# The signed inputs CHCK checks, made once.
sign_sources() {
  use_operation SIGN
  fill_drop
  timed_run Rates .p7s "$files"
  mkdir -p "$work/signed"
  mv "$work/out/"*.p7s "$work/signed/"
  cp "$(find "$work/signed" -type f | head -n 1)" "$work/warmup-signed"
}
case ";${RATES_OPERATIONS:-}" in *";CHCK "*) sign_sources ;; esac

IFS=';' read -r -a operations <<< "${RATES_OPERATIONS:-SIGN .p7s;ENCR .p7e}"
for operation in "${operations[@]}"; do
  read -r name suffix <<< "$operation"
  results=""
  for _ in $(seq 1 "$runs"); do results="$results $(run "$name" "$suffix")"; done
  echo "$name, $files x $kib KiB, files/s / processor ms per file / peak MiB:$results"
done
