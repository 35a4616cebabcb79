#!/bin/sh
# Writes sorvane.path and sorvane.service for one lists folder, from the
# templates beside this script, with the folder's absolute path filled in
# as systemd reads it: "%" doubled (it starts a specifier), and the command
# line in double quotes (it would split at spaces). "$" stays single: the
# program's own name is not searched for variables.
# Usage: fill-units.sh LISTS_DIR [OUT_DIR]   (OUT_DIR: LISTS_DIR/systemd)
set -eu
case ${1-} in
  /*) ;;
  *) echo "usage: $0 ABSOLUTE_LISTS_DIR [OUT_DIR]" >&2; exit 2 ;;
esac
# systemd refuses to run a program whose path holds a backslash or a quote
# mark, and a unit file cannot hold a line break or other control character.
if printf '%s' "$1" | LC_ALL=C grep -q "[[:cntrl:]\\\"']"; then
  printf '%s: %s: %s\n' "$0" "$1" "systemd cannot run a program from a \
folder whose name holds a backslash, a quote mark or a control character" >&2
  exit 1
fi
dir=$(printf '%s' "$1" | sed -e 's|/*$||')
templates=$(dirname "$0")
out=${2:-$1/systemd}

LISTS_DIR=$(printf '%s' "$dir" | sed -e 's/%/%%/g')
LISTS_DIR_COMMENT=${dir:-/}
export LISTS_DIR LISTS_DIR_COMMENT

mkdir -p "$out"
for unit in sorvane.path sorvane.service; do
  # Plain text replacement (no pattern characters) of each @NAME@.
  awk '{
    line = $0
    for (;;) {
      start = index(line, "@LISTS_DIR")
      if (start == 0) break
      rest = substr(line, start + 1)
      len = index(rest, "@")
      name = substr(rest, 1, len - 1)
      printf "%s%s", substr(line, 1, start - 1), ENVIRON[name]
      line = substr(rest, len + 1)
    }
    print line
  }' "$templates/$unit.in" > "$out/$unit.tmp"
  chmod 644 "$out/$unit.tmp"
  mv -f "$out/$unit.tmp" "$out/$unit"
done
