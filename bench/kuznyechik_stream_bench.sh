#!/usr/bin/env bash
# Stream encryption with Кузнечик (kuznyechik-ctr-acpkm) by the library and by
# `openssl cms -encrypt -stream` with the GOST engine, in pairs taken by
# turns (the library first in odd pairs, openssl first in even ones), with
# each pair's ratio of processor times and the load average before it. The
# library's output is decrypted once at the end and compared with the input.
#
#   bench/kuznyechik_stream_bench.sh [build folder, default build] [MiB, default 256] [pairs, default 3]
set -euo pipefail

build=${1:-build}
size=${2:-256}
pairs=${3:-3}
driver=$build/bin/qelm_bench_driver
[ -x "$driver" ] || { echo "no $driver: build with -DQELM_BUILD_BENCH=ON" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/bench_key.sh"
head -c $((size * 1024 * 1024)) /dev/urandom > "$work/data"

# secs <command...>: processor time (user + system) of the command
secs() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%.2f", $1 + $2 }' "$work/time"
}
library() { rm -f "$work/q.p7e"; secs "$driver" encrypt-str "$work/pse" "$work/local" "$work/data" "$work/q.p7e"; }
openssl_cms() {
  rm -f "$work/o.p7e"
  secs openssl cms -encrypt -binary -stream -kuznyechik-ctr-acpkm -in "$work/data" -outform DER -out "$work/o.p7e" "$cert"
}

echo "file: $size MiB; processor times in seconds (ratio = library / openssl)"
printf "%-5s %-9s %8s %8s %6s  %s\n" pair first library openssl ratio "load average (1, 5, 15 min) before"
for ((i = 1; i <= pairs; i++)); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  if ((i % 2)); then
    first=library; q=$(library); o=$(openssl_cms)
  else
    first=openssl; o=$(openssl_cms); q=$(library)
  fi
  ratio=$(awk -v a="$q" -v b="$o" 'BEGIN { printf "%.2f", a / b }')
  printf "%-5s %-9s %8s %8s %6s  %s\n" "$i" "$first" "$q" "$o" "$ratio" "$load"
done

"$driver" decrypt-str "$work/pse" "$work/local" "$work/q.p7e" "$work/q.plain"
cmp -s "$work/data" "$work/q.plain" || { echo "decrypted content differs" >&2; exit 1; }
