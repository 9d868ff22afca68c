# Sourced by the benches that run the service. setup_signing_service <name>
# makes a private machine in a temporary folder, $work (its own registry
# store, temporary and journal folders, a test PKI), with a service instance
# <name> whose one rule signs the files of $work/in into $work/out with the
# first user's profile and default settings (block form, attached DER
# signature); failures go to $work/errors. The instance is installed, not
# started; on exit it is stopped and deleted and $work removed. Needs $bin,
# the build's bin folder; sets $work and $profile (the profile's key, for
# settings a bench adds; $work/pki.holders names each holder's DN). The PKI
# is made by $QELM_TEST_PKI_TOOL when set (a build without the test hooks
# has no make_test_pki), else by the build's own.

setup_signing_service() {
  local name=$1 program
  local pki_tool=${QELM_TEST_PKI_TOOL:-$bin/make_test_pki}
  for program in "$bin/mirelservice" "$bin/reg" "$pki_tool"; do
    [ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 2; }
  done

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export QELM_ROOT="$work/root" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp"
  mkdir -p "$QELM_ROOT" "$XDG_CONFIG_HOME" "$TMPDIR" "$work/logs" "$work/errors" "$work/in" "$work/out"

  # One "holder=owner DN" line per holder, for benches that name recipients.
  "$pki_tool" "$work/pki" > "$work/pki.holders"
  local base='HKLM\SOFTWARE\TORVAK\qelmservice'
  profile="$base\\$name"
  local key="$profile\\rules\\Rule 1"
  signing_reg add "$base" /v LogPath /t REG_SZ /d "$work/logs" /f
  signing_reg add "$profile" /v ZCSProfile /t REG_MULTI_SZ /d "$name" /f
  signing_reg add "$profile" /v "Handler timeout" /t REG_DWORD /d 1 /f
  signing_reg add "$profile" /v "NotLoadCrl" /t REG_MULTI_SZ /d "1" /f
  signing_reg add "$key" /v Operation /t REG_SZ /d SIGN /f
  signing_reg add "$key" /v "Path In" /t REG_SZ /d "$work/in" /f
  signing_reg add "$key" /v "Path Out" /t REG_SZ /d "$work/out" /f
  signing_reg add "$key" /v "Path Error" /t REG_SZ /d "$work/errors" /f
  signing_reg add "$key" /v Mask /t REG_SZ /d '*.*' /f
  signing_reg add "$key" /v "Is on" /t REG_DWORD /d 1 /f
  signing_reg add "$key" /v ZCSProfile /t REG_SZ /d "$name" /f
  signing_reg add "$key" /v PSE /t REG_SZ /d "$work/pki/user1" /f
  signing_reg add "$key" /v LOCAL /t REG_SZ /d "$work/pki/local" /f

  "$bin/mirelservice" install "$name" > /dev/null
  # Expanded now: the names are fixed from here on.
  trap "\"$bin/mirelservice\" stop \"$name\" > /dev/null 2>&1; \"$bin/mirelservice\" delete \"$name\" > /dev/null 2>&1; rm -rf \"$work\"" EXIT
}

signing_reg() { "$bin/reg" "$@" > /dev/null; }

now() { date +%s.%N; }

# fill_input: $work/in holds a fresh copy of the files of $work/source, and
# $work/out is empty.
fill_input() {
  rm -rf "$work/in" "$work/out"
  mkdir -p "$work/in" "$work/out"
  cp "$work/source/"* "$work/in/"
}

# fill_drop [folder]: $work/drop holds a fresh copy of the files of the
# folder, $work/source by default (on the file system of $work/in, for
# timed_run to drop them there), and $work/in and $work/out are empty.
fill_drop() {
  rm -rf "$work/in" "$work/out" "$work/drop"
  mkdir -p "$work/in" "$work/out" "$work/drop"
  cp "${1:-$work/source}/"* "$work/drop/"
}

# wait_for_outputs <suffix> <count>: waits until $work/out holds <count>
# files ending in <suffix>; ends the bench when a file went to the error
# folder instead.
wait_for_outputs() {
  while [ "$(find "$work/out" -name "*$1" | wc -l)" -lt "$2" ]; do
    if [ -n "$(ls -A "$work/errors")" ]; then echo "files went to the error folder" >&2; exit 1; fi
    sleep 0.05
  done
}

# instance_pid: the process id of the running instance, from its status file.
instance_pid() {
  sed -n 's/^pid \([0-9]*\)$/\1/p' "$(find "$QELM_ROOT" -name '*.status' | head -n 1)"
}

# use_operation <operation>: Rule 1 does <operation>, ENCR to the first user
# (its recipient value is the one MOVE reads as "Path Out 2", so MOVE has
# none and makes no copy).
use_operation() {
  local rule="$profile\\rules\\Rule 1"
  signing_reg add "$rule" /v Operation /t REG_SZ /d "$1" /f
  if [ "$1" = MOVE ]; then
    if "$bin/reg" query "$rule" /v C0 > /dev/null 2>&1; then signing_reg delete "$rule" /v C0 /f; fi
  else
    signing_reg add "$rule" /v C0 /t REG_SZ /d "$(sed -n 's/^user1=//p' "$work/pki.holders")" /f
  fi
}

# timed_run <instance> <output suffix> <files> [warm-up file] (after fill_drop): starts the
# instance, has it do one file of its own (1 KiB of random bytes, or a copy
# of the warm-up file given, so that its start-up and its first cycle's
# set-up are over), then drops the files of $work/drop into $work/in and stops it
# once <files> outputs ending in the suffix are in $work/out and every input
# is gone (they go only once their outputs are on disk). The clock runs
# from the first file dropped into the running instance. Sets run_start and
# run_end (seconds since the epoch), run_rate (files per second over that
# time), run_cpu_ms (the instance's processor ms a file, user and
# system, over the same time, read from /proc) and run_peak_mib (the
# instance's peak resident memory since its start, MiB).
timed_run() {
  local pid cpu_before cpu
  "$bin/mirelservice" start "$1" > /dev/null
  if [ -n "${4:-}" ]; then cp "$4" "$work/warmup.part"; else head -c 1024 /dev/urandom > "$work/warmup.part"; fi
  # A warm-up file given keeps the output suffix (CHCK's output keeps its name).
  if [ -n "${4:-}" ]; then mv "$work/warmup.part" "$work/in/warmup$2"; else mv "$work/warmup.part" "$work/in/warmup.bin"; fi
  wait_for_outputs "$2" 1
  while [ -n "$(ls -A "$work/in")" ]; do sleep 0.05; done
  rm -f "$work/out/"*
  pid=$(instance_pid)
  cpu_before=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')
  run_start=$(now)
  find "$work/drop" -maxdepth 1 -type f -exec mv -t "$work/in" {} +
  wait_for_outputs "$2" "$3"
  while [ -n "$(ls -A "$work/in")" ]; do sleep 0.05; done
  run_end=$(now)
  cpu=$(sed 's/^.*) //' "/proc/$pid/stat" | awk -v b="$cpu_before" '{ print $12 + $13 - b }')
  run_peak_mib=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  "$bin/mirelservice" stop "$1" > /dev/null
  run_rate=$(awk -v n="$3" -v a="$run_start" -v b="$run_end" 'BEGIN { printf "%.0f", n / (b - a) }')
  run_cpu_ms=$(awk -v n="$3" -v c="$cpu" -v t="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", c / t * 1000 / n }')
}
