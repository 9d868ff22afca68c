#!/usr/bin/env bash
# The reg tool on a store far larger than any configuration: one key of many
# values (import, then query and export of that key) and one chain of many
# keys (query /s and export of the chain). Prints each command's wall seconds
# and peak resident memory, so that listing can be set beside the import that
# filled the store, and memory beside the size of the file; and one value
# added to the full store, whose commit publishes the readers' copy of it.
#
#   bench/reg_listing.sh [build folder, default build] [values, default 300000]
#                        [depth, default 10000]
#
# The build folder must hold bin/reg. Everything lives in a temporary folder
# with its own registry store, removed at the end.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
values=${2:-300000}
depth=${3:-10000}
reg=$build/bin/reg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QELM_ROOT=$work/root XDG_CONFIG_HOME=$work/config

# measure <label> <command...>: runs the command with its output to a file
# and prints "<label>: <wall> s wall, <user + system> s processor, <peak MiB> MiB".
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  read -r secs user system kib < "$work/time"
  awk -v l="$label" -v s="$secs" -v u="$user" -v y="$system" -v k="$kib" \
    'BEGIN { printf "%s: %.2f s wall, %.2f s processor, %.1f MiB\n", l, s, u + y, k / 1024 }'
}

# One key of many values, as a hostile file would make it (UTF-8, one line each).
{
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Wide]\n'
  awk -v n="$values" 'BEGIN { for (i = 0; i < n; i++) printf "\"value %d\"=\"text of value %d\"\n", i, i }'
} > "$work/wide.reg"
echo "values: $values in one key, file $(du -m "$work/wide.reg" | cut -f1) MiB"
measure "import" "$reg" import "$work/wide.reg"
measure "query" "$reg" query 'HKLM\SOFTWARE\Bench\Wide'
echo "query printed $(grep -c 'REG_SZ' "$work/out") values"
measure "export" "$reg" export 'HKLM\SOFTWARE\Bench\Wide' "$work/wide-out.reg" /y
# One value added to that store: a commit, and the readers' copy of the whole
# store published after it.
measure "add one value" "$reg" add 'HKLM\SOFTWARE\Bench\Wide' /v extra /d x /f

# One chain of keys, each with one value.
{
  printf 'Windows Registry Editor Version 5.00\n\n'
  awk -v n="$depth" 'BEGIN {
    path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Deep"
    for (i = 0; i < n; i++) { printf "[%s]\n\"v\"=dword:%08x\n\n", path, i; path = path "\\k" }
  }'
} > "$work/deep.reg"
echo "depth: $depth keys, file $(du -m "$work/deep.reg" | cut -f1) MiB"
measure "import (deep)" "$reg" import "$work/deep.reg"
measure "query /s (deep)" "$reg" query 'HKLM\SOFTWARE\Bench\Deep' /s
echo "query /s listed $(grep -c '^HKEY_LOCAL_MACHINE' "$work/out") keys"
measure "export (deep)" "$reg" export 'HKLM\SOFTWARE\Bench\Deep' "$work/deep-out.reg" /y
