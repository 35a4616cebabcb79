#!/bin/sh
# Writes sorvane.path and sorvane.service for one lists folder, from the
# templates beside this script, with the folder's absolute path filled in
# as systemd reads it: "%" doubled (it starts a specifier), and paths in
# double quotes (they would split at spaces). "$" stays single: the
# program's own name is not searched for variables.
#
# The service runs as the folder's owner and group (their numbers, as the
# folder has them now), and may write only in the folder and in the
# folders that its links lead to now: the archive folder Old_CProxies and
# the category files may be links to another file system. A link made
# later is not writable to the service until this script has run again.
# Usage: fill-units.sh LISTS_DIR [OUT_DIR]   (OUT_DIR: LISTS_DIR/systemd)
set -eu
case ${1-} in
  /*) ;;
  *) echo "usage: $0 ABSOLUTE_LISTS_DIR [OUT_DIR]" >&2; exit 2 ;;
esac

# systemd refuses to run a program whose path holds a backslash or a quote
# mark, and a unit file cannot hold a line break or other control character.
# The whole name is matched at once (a tool that reads lines never sees a
# line break), byte by byte as in the C locale, in a subshell that keeps
# the locale to itself.
unusable() (
  LC_ALL=C
  case $1 in
    *[[:cntrl:]\\\"\']*) ;;
    *) false ;;
  esac
)
if unusable "$1"; then
  printf '%s: %s: %s\n' "$0" "$1" "systemd cannot run a program from a \
folder whose name holds a backslash, a quote mark or a control character" >&2
  exit 1
fi
dir=$(printf '%s' "$1" | sed -e 's|/*$||')
templates=$(dirname "$0")
out=${2:-$1/systemd}

# A path as a unit file's word: quoted, "%" doubled.
quoted() {
  printf '"%s%s"' "${2-}" "$(printf '%s' "$1" | sed -e 's/%/%%/g')"
}

LISTS_DIR=$(printf '%s' "$dir" | sed -e 's/%/%%/g')
LISTS_DIR_COMMENT=${dir:-/}
LISTS_USER=$(stat -c %u "${dir:-/}")
LISTS_GROUP=$(stat -c %g "${dir:-/}")

# The folder itself, then each folder that a link among the programs'
# names leads to outside it ("-": a link that is gone by the time the
# service starts does not stop it).
real_dir=$(readlink -f "${dir:-/}")
READ_WRITE_PATHS=$(quoted "${dir:-/}")
for name in Old_CProxies HTTP.txt BattleNet.txt IPBanned.txt Denied_Socks.txt; do
  [ -L "$dir/$name" ] || continue
  target=$(readlink -f "$dir/$name") || continue
  [ -d "$target" ] || target=$(dirname "$target")
  case $target/ in
    "$real_dir"/*) continue ;;
  esac
  if unusable "$target"; then
    printf '%s: %s: %s\n' "$0" "$dir/$name" "leads to a folder whose name a unit \
file cannot hold; the service could not write there" >&2
    continue
  fi
  word=$(quoted "$target" -)
  case " $READ_WRITE_PATHS " in
    *" $word "*) ;;
    *) READ_WRITE_PATHS="$READ_WRITE_PATHS $word" ;;
  esac
done

# A private /tmp would hide a lists folder that lies in /tmp or /var/tmp.
case $real_dir/ in
  /tmp/* | /var/tmp/*) PRIVATE_TMP=no ;;
  *) PRIVATE_TMP=yes ;;
esac
export LISTS_DIR LISTS_DIR_COMMENT LISTS_USER LISTS_GROUP READ_WRITE_PATHS PRIVATE_TMP

mkdir -p "$out"
for unit in sorvane.path sorvane.service; do
  # Plain text replacement (no pattern characters) of each @NAME@.
  awk '{
    line = $0
    for (;;) {
      start = index(line, "@")
      if (start == 0) break
      rest = substr(line, start + 1)
      len = index(rest, "@")
      if (len == 0) break
      name = substr(rest, 1, len - 1)
      if (name !~ /^[A-Z_]+$/) {
        printf "%s", substr(line, 1, start)
        line = rest
        continue
      }
      printf "%s%s", substr(line, 1, start - 1), ENVIRON[name]
      line = substr(rest, len + 1)
    }
    print line
  }' "$templates/$unit.in" > "$out/$unit.tmp"
  chmod 644 "$out/$unit.tmp"
  mv -f "$out/$unit.tmp" "$out/$unit"
done
