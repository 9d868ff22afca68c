#!/usr/bin/env bash
# DCCX in a stream rule beside openssl's two steps (cms -decrypt, then cms
# -verify) on the same signed-then-encrypted message: processor seconds (user
# and system) and peak memory of each, and the ratio of DCCX's processor time
# to openssl's two steps together. Two messages, both encrypted with GOST
# 28147-89 (the one content cipher whose long messages the openssl tool
# decrypts right): SGEN's, in stream mode with a time stamp, and openssl's
# own, signed and encrypted without -stream, so that both layers are written
# with definite lengths. DCCX checks the stamp where there is one, verifies
# the signature and writes the content, and both give back the input.
# Last, the read and write volume of DCCX on each message: the bytes its
# read and write calls moved (strace), beside the message's size, and the
# number of calls (getpid: OpenSSL's fork check, called by the GOST engine's
# key meshing once a KiB of content, as in openssl's own decryption).
#
#   bench/dccx_stream_bench.sh [build folder, default build] [size in MiB, default 64] [rounds, default 1] [mode]
#
# mode "block" runs SGEN and DCCX in block rules (the whole message in
# memory, both layers written with definite lengths) in place of stream
# rules, and leaves out the read and write volume.
# With several rounds, DCCX and openssl take turns going first, and the
# median of the rounds' ratios is printed for each message.
#
# The build folder must hold bin/sgen_stream_driver (configure with
# -DQELM_BUILD_BENCH=ON) and the shared test PKI (test-pki, made by the
# tests or by the driver's first run). The work folder lives in $TMPDIR
# (default /tmp) and is removed at the end. Not a test.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
size=${2:-64}
rounds=${3:-1}
mode=${4:-stream}
case "$mode" in
  stream) modeFlag=() ;;
  block) modeFlag=(--block) ;;
  *) echo "mode: stream or block" >&2; exit 2 ;;
esac
driver=$build/bin/sgen_stream_driver
[ -x "$driver" ] || { echo "no $driver: build with -DQELM_BUILD_BENCH=ON" >&2; exit 2; }
gostConf=$(cd "$(dirname "$0")" && pwd)/gost_openssl.cnf

work=$(mktemp -d "${TMPDIR:-/tmp}/dccx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QELM_ROOT=$work/root XDG_CONFIG_HOME=$work/config
mkdir -p "$QELM_ROOT" "$XDG_CONFIG_HOME"

# measure <command...>: sets cpu (user and system seconds) and mib (peak).
measure() {
  if ! /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" > /dev/null 2> "$work/err"; then
    echo "failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  fi
  local user sys kib
  read -r user sys kib < "$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  mib=$((kib / 1024))
}

head -c $((size * 1048576)) /dev/urandom > "$work/data.bin"
cp "$work/data.bin" "$work/input.bin"
measure "$driver" "${modeFlag[@]}" "$work/input.bin" "$work/sgen" 0
pki=$build/test-pki
cp "$work/sgen/out/input.bin.p7s.p7e" "$work/sgen.p7e"
rm -rf "$work/sgen"

# openssl's message, both layers of definite length.
OPENSSL_CONF=$gostConf openssl cms -sign -binary -nodetach -md md_gost12_256 -signer "$pki/user1/cert.pem" \
  -inkey "$pki/user1/key.pem" -in "$work/data.bin" -outform DER -out "$work/der.p7s"
OPENSSL_CONF=$gostConf openssl cms -encrypt -binary -gost89 -in "$work/der.p7s" -outform DER \
  -out "$work/openssl.p7e" "$pki/user2/cert.pem"
rm -f "$work/der.p7s"

# One round of a message: DCCX and openssl's two steps, in the given order.
dccxRound() {
  local sealed=$work/input.bin.p7s.p7e
  cp "$work/$1.p7e" "$sealed"
  measure "$driver" --dccx "${modeFlag[@]}" "$sealed" "$work/dccx" 0
  dccxCpu=$cpu dccxMib=$mib
  cmp -s "$work/data.bin" "$work/dccx/out/input.bin" || { echo "DCCX gave other content" >&2; exit 1; }
  rm -rf "$work/dccx"
}
opensslRound() {
  measure env OPENSSL_CONF="$gostConf" openssl cms -decrypt -binary -inform DER -in "$work/$1.p7e" \
    -recip "$pki/user2/cert.pem" -inkey "$pki/user2/key.pem" -out "$work/signed.p7s"
  decryptCpu=$cpu decryptMib=$mib
  measure env OPENSSL_CONF="$gostConf" openssl cms -verify -binary -inform DER -in "$work/signed.p7s" \
    -CAfile "$pki/ca/cert.pem" -out "$work/content"
  verifyCpu=$cpu verifyMib=$mib
  cmp -s "$work/data.bin" "$work/content" || { echo "openssl gave other content" >&2; exit 1; }
  rm -f "$work/signed.p7s" "$work/content"
  opensslCpu=$(awk -v a="$decryptCpu" -v b="$verifyCpu" 'BEGIN { printf "%.2f", a + b }')
  opensslMib=$((decryptMib > verifyMib ? decryptMib : verifyMib))
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-34s %8s %8s\n" "$size MiB ($mode), round" "cpu s" "peak MiB"
for form in sgen openssl; do
  ratios="" memRatios=""
  for round in $(seq 1 "$rounds"); do
    # DCCX first in odd rounds, openssl first in even ones.
    if [ $((round % 2)) -eq 1 ]; then dccxRound "$form"; opensslRound "$form"; else opensslRound "$form"; dccxRound "$form"; fi
    ratio=$(awk -v a="$dccxCpu" -v b="$opensslCpu" 'BEGIN { printf "%.2f", a / b }')
    ratios="$ratios $ratio"
    memRatios="$memRatios $(awk -v a="$dccxMib" -v b="$opensslMib" 'BEGIN { printf "%.2f", a / b }')"
    printf "%-34s %8s %8s\n" "DCCX, $form message, $round" "$dccxCpu" "$dccxMib"
    printf "%-34s %8s %8s\n" "openssl cms -decrypt" "$decryptCpu" "$decryptMib"
    printf "%-34s %8s %8s\n" "openssl cms -verify" "$verifyCpu" "$verifyMib"
    printf "%-34s %8s %8s\n" "openssl, both steps" "$opensslCpu" "$opensslMib"
    printf "DCCX / openssl (cpu), %s message, round %s: %s\n" "$form" "$round" "$ratio"
  done
  printf "DCCX / openssl (cpu), %s message: median %s of %s rounds (min %s, max %s)\n" "$form" "$(echo $ratios | median)" \
    "$rounds" "$(echo $ratios | tr ' ' '\n' | sort -g | head -1)" "$(echo $ratios | tr ' ' '\n' | sort -g | tail -1)"
  printf "DCCX / openssl (peak MiB), %s message: median %s of %s rounds (min %s, max %s)\n" "$form" \
    "$(echo $memRatios | median)" "$rounds" "$(echo $memRatios | tr ' ' '\n' | sort -g | head -1)" \
    "$(echo $memRatios | tr ' ' '\n' | sort -g | tail -1)"
done

# The read and write volume of the stream passes on each message.
if [ "$mode" = stream ] && command -v strace > /dev/null; then
  for form in sgen openssl; do
    sealed=$work/input.bin.p7s.p7e
    cp "$work/$form.p7e" "$sealed"
    message=$(stat -c %s "$sealed")
    strace -f -qq -e signal=none -e trace=read,pread64,readv,write,pwrite64,writev,lseek,getpid -o "$work/trace" \
      "$driver" --dccx "$sealed" "$work/dccx" 0 > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    rm -rf "$work/dccx"
    awk -v m="$message" -v form="$form" '
      /= [0-9]+$/ {
        call = $2 == "<..." ? $3 : $2; sub(/\(.*/, "", call); n[call]++
        if (call ~ /read/) r += $NF
        if (call ~ /write/) w += $NF
      }
      END {
        printf "stream passes, %s message: read %.2fx, written %.2fx the message (%d bytes); %d reads, %d writes, %d lseek, %d getpid\n",
          form, r / m, w / m, m, n["read"] + n["pread64"] + n["readv"], n["write"] + n["pwrite64"] + n["writev"], n["lseek"], n["getpid"]
      }' "$work/trace"
  done
fi
