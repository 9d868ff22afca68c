#!/usr/bin/env bash
# `reg import` of one large value, a REG_BINARY hex list over many lines
# (32 bytes a line; the tool's own export wraps at 76 characters), into a
# fresh store; then `reg export` of it. Prints each command's wall seconds
# and peak resident memory beside the value's size and the file's, so that
# memory can be read as a multiple of the value.
#
#   bench/reg_import_value.sh [build folder, default build] [MiB, default 100]
#
# The build folder must hold bin/reg. Everything lives in a temporary folder
# with its own registry store, removed at the end.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
mib=${2:-100}
reg=$build/bin/reg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QELM_ROOT=$work/root XDG_CONFIG_HOME=$work/config

# measure <label> <command...>: runs the command with its output to a file
# and prints its wall and processor seconds and peak memory.
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  read -r secs user system kib < "$work/time"
  awk -v l="$label" -v s="$secs" -v u="$user" -v y="$system" -v k="$kib" -v m="$mib" \
    'BEGIN { printf "%s: %.2f s wall, %.2f s processor, %.1f MiB peak (%.2f times the value)\n", l, s, u + y, k / 1024, k / 1024 / m }'
}

cat > "$work/make.py" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
data = bytes(range(256)) * 4096  # one MiB
lines = [",".join("%02x" % b for b in data[i:i + 32]) for i in range(0, len(data), 32)]
chunk = ",\\\r\n  ".join(lines)
with open(path, "w", newline="") as out:
    out.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Large]\r\n")
    out.write('"big"=hex:')
    for m in range(mib):
        out.write(chunk)
        out.write(",\\\r\n  " if m + 1 < mib else "\r\n\r\n")
PY
python3 "$work/make.py" "$work/value.reg" "$mib"
echo "value: $mib MiB, file $(du -m "$work/value.reg" | cut -f1) MiB"
measure "import" "$reg" import "$work/value.reg"
measure "export" "$reg" export 'HKLM\SOFTWARE\Bench\Large' "$work/out.reg" /y
