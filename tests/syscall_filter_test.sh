#!/bin/sh
# The service's system call filter lets both programs do all their work:
# a chain that sorts, archives (by rename, and by copy to another file
# system when /dev/shm is one), rewrites whole lists and list ends, and
# warns, is traced, and every system call it makes must be one that the
# SystemCallFilter= lines of the service's template allow, as
# systemd-analyze expands their groups.
#
#   tests/syscall_filter_test.sh SORVANE MELLICK SERVICE_TEMPLATE WORK_DIR
#
# Exit status 2 (skipped) without strace or systemd-analyze.
set -eu
sorvane=$1
mellick=$2
template=$3
work=$4
command -v strace >/dev/null || { echo "syscall_filter_test: no strace" >&2; exit 2; }
command -v systemd-analyze >/dev/null || { echo "syscall_filter_test: no systemd-analyze" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"

# The calls a group holds, its nested groups expanded.
expand() {
  case $1 in
    @*) systemd-analyze syscall-filter "$1" | sed -n '2,$p' | sed -e 's/^ *//' -e '/^#/d' -e '/^$/d' |
        while read -r name; do expand "$name"; done ;;
    *) echo "$1" ;;
  esac
}

# The allow list the template's lines make, in their order: the first
# line allows its groups, "~" takes groups away, later lines add.
allowed=$work/allowed
: > "$allowed"
sed -n 's/^SystemCallFilter=//p' "$template" > "$work/filter-lines"
while read -r line; do
  case $line in
    "~"*) for group in ${line#\~}; do expand "$group"; done | sort -u > "$work/less"
          sort -u "$allowed" | comm -23 - "$work/less" > "$work/next" ;;
    *)    for group in $line; do expand "$group"; done | sort -u - "$allowed" > "$work/next" ;;
  esac
  mv "$work/next" "$allowed"
done < "$work/filter-lines"
[ -s "$allowed" ] || { echo "syscall_filter_test: no SystemCallFilter= in $template" >&2; exit 1; }

lay() {
  mkdir -p "$1"
  cp "$sorvane" "$1/Sorvane"
  cp "$mellick" "$1/Mellick"
  printf 'h1~*\r\nb1\r\nB1\r\ni1*\r\nd1x\r\nk~~1\r\nk~~1\r\n### c\r\n' > "$1/CProxies.txt"
  printf 'old h\r\nh1\r\nh1\r\n' > "$1/HTTP.txt"
  i=0
  : > "$1/Denied_Socks.txt"
  # Big enough to be read in parallel, and clean but for its end.
  while [ $i -lt 300000 ]; do printf 'd.%d:80\r\n' $i; i=$((i + 1)); done >> "$1/Denied_Socks.txt"
  printf '\r\nd.7:80\r\n\r\n' >> "$1/Denied_Socks.txt"
  # A record that is not the sorter's: removed, with a warning.
  printf 'Sorvane undo' > "$1/Sorvane.undo"
}

lay "$work/rename"
strace -f -qq -o "$work/trace" "$work/rename/Sorvane" 2> "$work/stderr" || true
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$work")" ]; then
  lay "$work/copy"
  archive=$(mktemp -d /dev/shm/nolvaro-archive-XXXXXX)
  ln -s "$archive" "$work/copy/Old_CProxies"
  strace -f -qq -o "$work/trace-copy" "$work/copy/Sorvane" 2>> "$work/stderr" || true
  rm -rf "$archive"
  cat "$work/trace-copy" >> "$work/trace"
fi
grep -q 'warning' "$work/stderr" || { echo "syscall_filter_test: no warning told" >&2; cat "$work/stderr" >&2; exit 1; }

# "PID name(args" and "PID <... name resumed>": the names.
sed -n -e 's/^[0-9]* *<\.\.\. \([a-z0-9_]*\) resumed>.*/\1/p' \
       -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$work/trace" | sort -u > "$work/used"
[ -s "$work/used" ] || { echo "syscall_filter_test: nothing traced" >&2; exit 1; }
denied=$(comm -23 "$work/used" "$allowed")
if [ -n "$denied" ]; then
  echo "syscall_filter_test: calls the service's filter refuses:" $denied >&2
  exit 1
fi
echo "syscall_filter_test: $(wc -l < "$work/used") calls, all allowed"
rm -rf "$work"
