#!/usr/bin/env bash
# The small-file rate of one build beside another on the same disk, in
# interleaved rounds (the other build first and this one first by turns, so
# that a change of the machine's load falls on both): each round runs
# bench/durable_files.sh once per build and operation, and the ratio of the
# rates (this build's over the other's) is printed per round with the
# median of the rounds and the load average before and after.
#
#   bench/small_files.sh <build> <other build> [files, default 1000]
#                        [size in KiB, default 4] [rounds, default 5]
#                        [operations, default "B64E HASH"]
#
# Builds without the test hooks compare best (the hooks read the
# environment at each disk call); bin/make_test_pki is then taken from
# $QELM_TEST_PKI_TOOL.
set -euo pipefail

here=$(dirname "$0")
build=$1
other=$2
files=${3:-1000}
kib=${4:-4}
rounds=${5:-5}
operations=${6:-B64E HASH}

rate() {  # rate <build> <operation>
  "$here/durable_files.sh" "$1" "$files" "$kib" 1 "$2" | sed 's/.*files\/s: *//'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for operation in $operations; do
  ratios=""
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      before=$(rate "$other" "$operation")
      after=$(rate "$build" "$operation")
    else
      after=$(rate "$build" "$operation")
      before=$(rate "$other" "$operation")
    fi
    ratio=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a / b }')
    ratios="$ratios $ratio"
    echo "$operation round $round: other $before files/s, this $after files/s, ratio $ratio"
  done
  median=$(printf '%s\n' $ratios | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  echo "$operation, $files x $kib KiB: median ratio $median"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
