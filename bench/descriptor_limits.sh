#!/usr/bin/env bash
# The small-file rate of an instance whose open-file limit is low against
# one whose limit is high: the pipeline takes no more files at once than its
# descriptors can finish, so a low limit means smaller batches (more syncs
# a file), never files failed. Each round starts the instance with an empty
# input folder, sets its limit from outside (soft and hard, as prlimit
# does), puts the files in and times them to the last input gone; the low
# and the high limit take turns going first, so that a change of the
# machine's load falls on both. Prints each round's rates and their ratio
# (low over high), then the median ratio. Any file in the error folder ends
# the bench.
#
#   bench/descriptor_limits.sh [build folder, default build] [files, default 3000]
#                              [size in KiB, default 4] [rounds, default 3]
#                              [operation, default B64E] [low, default 1024]
#                              [high, default 16384]
#
# The build folder must hold bin/mirelservice, bin/reg and bin/make_test_pki
# (or $QELM_TEST_PKI_TOOL). Runs as root (prlimit on the instance).
# Everything lives in a temporary folder, removed at the end. Not a test.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-3000}
kib=${3:-4}
rounds=${4:-3}
operation=${5:-B64E}
low=${6:-1024}
high=${7:-16384}
bin=$build/bin
# shellcheck source=bench/signing_service.sh
. "$(dirname "$0")/signing_service.sh"
setup_signing_service Limits
use_operation "$operation"

case $operation in
  B64E) ending=.b64 ;;
  SIGN) ending=.p7s ;;
  ENCR) ending=.p7e ;;
  *) echo "no output suffix known for $operation" >&2; exit 2 ;;
esac

mkdir -p "$work/source"
for i in $(seq 1 "$files"); do head -c $((kib * 1024)) /dev/urandom > "$work/source/s$i.bin"; done

# rate <limit>: one run under that limit; prints its files per second.
rate() {
  local pid start secs
  rm -rf "$work/in" "$work/out"
  mkdir -p "$work/in" "$work/out"
  "$bin/mirelservice" start Limits > /dev/null
  pid=$(instance_pid)
  prlimit --pid "$pid" --nofile="$1:$1"
  # Copied beside the folder and moved in by one rename each, so that the
  # instance lists whole files only.
  rm -rf "$work/stage"
  cp -r "$work/source" "$work/stage"
  sync
  start=$(now)
  find "$work/stage" -type f -exec mv -t "$work/in" {} +
  wait_for_outputs "$ending" "$files"
  while [ -n "$(ls -A "$work/in")" ]; do sleep 0.05; done
  secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  "$bin/mirelservice" stop Limits > /dev/null
  awk -v n="$files" -v s="$secs" 'BEGIN { printf "%.0f", n / s }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=""
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    lower=$(rate "$low")
    higher=$(rate "$high")
  else
    higher=$(rate "$high")
    lower=$(rate "$low")
  fi
  ratio=$(awk -v a="$lower" -v b="$higher" 'BEGIN { printf "%.2f", a / b }')
  ratios="$ratios $ratio"
  echo "round $round: limit $low $lower files/s, limit $high $higher files/s, ratio $ratio"
done
median=$(printf '%s\n' $ratios | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "$operation, $files x $kib KiB, limit $low against $high: median ratio $median"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
