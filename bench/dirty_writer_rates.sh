#!/usr/bin/env bash
# The service's small-file rate beside another program that keeps about
# 1 GiB dirty on the same file system, and that program's own rate beside
# the service. The writer rewrites one file of WRITER_MIB MiB (default 1024)
# in pieces of 64 MiB, over and over, never syncing, so that the whole file
# is dirty in the page cache while it runs; whatever the service puts on
# disk shares the disk with it, and a sync of the whole file system writes
# the writer's pages too.
#
#   bench/dirty_writer_rates.sh [build folder, default build] [files, default 3000]
#                               [size in KiB, default 4] [runs, default 3]
#
# The service's rate and processor time are taken from the first file dropped
# into the running instance (its start-up and first cycle over) to the last
# input deleted (signing_service.sh's timed_run). Each run of an operation
# takes three measurements, each from a synced disk:
#   quiet:  the service alone on the files (small_file_rates.sh's measure);
#   beside: the writer started and given one whole pass of its file, then
#           the service on the same files while the writer goes on;
#   alone:  the writer by itself, once its first pass is done, for as long
#           as the service took beside it (at most WRITER_ALONE_MAX seconds,
#           default 60).
# The writer's rate is taken from the pieces it finished within the window
# (from the last piece before the window to the first one after it). It
# stops when told, when this script is gone, or after WRITER_SECONDS
# (default 900); its file lies in the bench's temporary folder.
#
# The operations measured and their outputs' suffixes may be given as
# RATES_OPERATIONS="SIGN .p7s;B64E .b64" (the default). The build folder
# must hold bin/mirelservice, bin/reg and bin/make_test_pki. Everything
# lives in a temporary folder (under $TMPDIR, or /tmp) with its own registry
# store, removed at the end. Not a test.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-3000}
kib=${3:-4}
runs=${4:-3}
writer_mib=${WRITER_MIB:-1024}
writer_seconds=${WRITER_SECONDS:-900}
alone_max=${WRITER_ALONE_MAX:-60}
piece_mib=64
pieces=$((writer_mib / piece_mib))
[ "$pieces" -ge 1 ] || { echo "WRITER_MIB must be at least $piece_mib" >&2; exit 2; }
bin=$build/bin
# shellcheck source=bench/signing_service.sh
. "$(dirname "$0")/signing_service.sh"
setup_signing_service Dirty

# The writer is stopped before the instance and the folder go (the set-up's
# own clean-up, already expanded, follows).
writer_pid=""
eval "set -- $(trap -p EXIT)"
# shellcheck disable=SC2064
trap "stop_writer; $3" EXIT

signing_reg add "$profile\\rules\\Rule 1" /v "Ext num" /t REG_DWORD /d 1 /f
mkdir -p "$work/source"
head -c $((files * kib * 1024)) /dev/urandom |
  split -b $((kib * 1024)) -a 6 -d --additional-suffix=.bin - "$work/source/s"
# Laid out once, so that each pass rewrites blocks the file already has.
dd if=/dev/zero of="$work/dirty" bs=${piece_mib}M count="$pieces" status=none
sync

# writer <log>: rewrites $work/dirty piece by piece without syncing and
# appends the time each piece ended to <log>.
writer() {
  local piece=0 deadline=$((EPOCHSECONDS + writer_seconds))
  while [ ! -e "$work/writer.stop" ] && kill -0 "$$" 2> /dev/null && [ "$EPOCHSECONDS" -lt "$deadline" ]; do
    dd if=/dev/zero of="$work/dirty" bs=${piece_mib}M count=1 seek="$piece" conv=notrunc status=none
    echo "$EPOCHREALTIME" >> "$1"
    piece=$(((piece + 1) % pieces))
  done
}

# start_writer <log>: starts the writer and returns once it has dirtied its
# whole file.
start_writer() {
  rm -f "$work/writer.stop"
  : > "$1"
  writer "$1" &
  writer_pid=$!
  while [ "$(wc -l < "$1")" -lt "$pieces" ]; do
    kill -0 "$writer_pid" 2> /dev/null || { echo "the writer stopped in its first pass" >&2; exit 1; }
    sleep 0.05
  done
}

# stop_writer: stops the writer after its current piece; says so when it had
# stopped by itself before (its time ran out), since its window is then short.
stop_writer() {
  [ -n "$writer_pid" ] || return 0
  kill -0 "$writer_pid" 2> /dev/null || echo "the writer had stopped before its window ended" >&2
  touch "$work/writer.stop"
  local status=0
  wait "$writer_pid" || status=$?
  writer_pid=""
  [ "$status" -eq 0 ] || { echo "the writer failed ($status)" >&2; exit 1; }
}

# writer_rate <log> <from> <to>: MiB/s of the pieces that cover the window.
writer_rate() {
  awk -v a="$2" -v b="$3" -v mib="$piece_mib" '
    $1 <= a { first = $1; n = 0; next }
    { n++; last = $1 }
    $1 >= b { exit }
    END { if (first == "" || n == 0) print "none"; else printf "%.0f", n * mib / (last - first) }' "$1"
}

dirty_mib() { awk '/^Dirty:/ { printf "%.0f", $2 / 1024 }' /proc/meminfo; }

# run <operation> <output suffix> <run number>: one run's three measurements;
# prints a line of them.
run() {
  use_operation "$1"
  fill_drop
  sync
  timed_run Dirty "$2" "$files"
  local quiet=$run_rate quiet_cpu=$run_cpu_ms

  fill_drop
  sync
  start_writer "$work/beside.log"
  local dirty
  dirty=$(dirty_mib)
  timed_run Dirty "$2" "$files"
  stop_writer
  sync
  local beside=$run_rate beside_cpu=$run_cpu_ms
  local window
  window=$(awk -v a="$run_start" -v b="$run_end" -v m="$alone_max" 'BEGIN { w = b - a; printf "%.2f", w < m ? w : m }')
  local writer_beside
  writer_beside=$(writer_rate "$work/beside.log" "$run_start" "$run_end")

  start_writer "$work/alone.log"
  local from to
  from=$(now)
  sleep "$window"
  to=$(now)
  stop_writer
  sync
  local writer_alone
  writer_alone=$(writer_rate "$work/alone.log" "$from" "$to")

  awk -v op="$1" -v r="$3" -v q="$quiet" -v qc="$quiet_cpu" -v b="$beside" -v bc="$beside_cpu" \
    -v d="$dirty" -v w="$window" -v wa="$writer_alone" -v wb="$writer_beside" 'BEGIN {
      printf "%s run %d: service files/s (processor ms a file) quiet %d (%s), beside the writer %d (%s), %.2fx;", op, r, q, qc, b, bc, b / q
      printf " writer MiB/s alone %s, beside the service %s", wa, wb
      if (wa + 0 > 0 && wb + 0 > 0) printf ", %.2fx", wb / wa
      printf "; %d MiB dirty at the start, window %s s\n", d, w
    }'
}

echo "$files x $kib KiB; writer: $writer_mib MiB rewritten in pieces of $piece_mib MiB"
IFS=';' read -r -a operations <<< "${RATES_OPERATIONS:-SIGN .p7s;B64E .b64}"
for operation in "${operations[@]}"; do
  read -r name suffix <<< "$operation"
  for round in $(seq 1 "$runs"); do run "$name" "$suffix" "$round"; done
done
