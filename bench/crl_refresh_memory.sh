#!/usr/bin/env bash
# Peak memory of a revocation-list refresh whose distribution points all
# answer without end (each answer is cut at 64 MiB): the refresh fetches its
# points side by side, and what it holds must not grow with their number.
# Runs the refresh with 1, 4 and 12 such points, on the build's library and,
# when a second library folder is given, on that one too (the same driver
# with that folder first in LD_LIBRARY_PATH), so that an older build can be
# put beside this one.
#
#   bench/crl_refresh_memory.sh [build folder, default build] [older build's lib folder]
#
# The build folder must hold bin/crl_refresh_driver (configure with
# -DQELM_BUILD_BENCH=ON). The answers go to $TMPDIR while they are read (up
# to 64 MiB a point); the work folder is made there and removed at the end.
# Not a test.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
older=${2:-}
driver=$build/bin/crl_refresh_driver
[ -x "$driver" ] || { echo "no $driver: configure with -DQELM_BUILD_BENCH=ON and build" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for points in 1 4 12; do
  rm -rf "$work/run" && mkdir -p "$work/run"
  printf "this build:  "
  QELM_NET_TIMEOUT=120 "$driver" "$points" "$work/run"
  if [ -n "$older" ]; then
    rm -rf "$work/run" && mkdir -p "$work/run"
    printf "older build: "
    LD_LIBRARY_PATH="$older" QELM_NET_TIMEOUT=120 "$driver" "$points" "$work/run"
  fi
done
