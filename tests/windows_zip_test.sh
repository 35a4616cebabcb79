#!/bin/sh
# The Windows zip as a user gets it: exactly the two programs, the licence,
# the readme, the scheduled task and the .cmd; the text files with CR LF
# line ends, the task in UTF-16 as schtasks reads it, well-formed, with the
# settings that keep a scheduled task running unattended, and accepted by
# wine's schtasks. Unpacked into a folder whose name no ANSI code page
# holds, its run-sorvane.cmd starts the Sorvane.exe beside it and returns
# its exit status: 0 with the list sorted (also one that a run took and did
# not finish, alone), 1 with the failure's line on stderr, and 75 (from a
# stand-in that exits so).
# Usage: WINEPREFIX=... windows_zip_test.sh ZIP HELPER.EXE SCRATCH_DIR
set -eu
zip=$1
helper=$2
work=$3
: "${WINEPREFIX:?WINEPREFIX must name the prefix to run in}"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"

names=$(unzip -Z1 "$zip" | sed -e 's|^[^/]*/||' -e '/^$/d' -e '/\/$/d' | LC_ALL=C sort | tr '\n' ' ')
[ "$names" = "LICENSE.txt Mellick.exe README-Windows.txt Sorvane-task.xml Sorvane.exe run-sorvane.cmd " ] ||
  fail "the zip holds: $names"

# The whole zip in one folder, unpacked under a name in Cyrillic.
folder="$work/Программы Nolvaro"
mkdir -p "$folder"
unzip -q -j "$zip" -d "$folder"
cr=$(printf '\r')

# crlf FILE: every line of FILE ends in CR LF, the last one too.
crlf() {
  [ -s "$1" ] || fail "$1 is empty"
  lines=$(wc -l < "$1")
  ends=$(grep -c "$cr\$" "$1" || true)
  [ "$lines" -eq "$ends" ] || fail "$1: $ends of $lines lines end in CR LF"
  [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "$1 does not end in a line end"
}

for text in README-Windows.txt LICENSE.txt run-sorvane.cmd; do
  crlf "$folder/$text"
  # Plain text: printable ASCII, nothing any code page could show otherwise.
  if LC_ALL=C grep -n "[^ -~$cr]" "$folder/$text"; then
    fail "$text holds characters beyond printable ASCII"
  fi
done
grep -q '^Sorvane and Mellick [0-9][0-9.]* for Windows' "$folder/README-Windows.txt" ||
  fail "the readme does not begin with its title and version"

# The task: UTF-16 little-endian with its byte order mark, as Task
# Scheduler writes it and schtasks reads it.
task="$folder/Sorvane-task.xml"
[ "$(head -c 2 "$task" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "the task has no UTF-16 byte order mark"
iconv -f UTF-16 -t UTF-8 "$task" > "$work/task.xml" || fail "the task is not UTF-16"
crlf "$work/task.xml"
head -n 1 "$work/task.xml" | grep -q '^<?xml version="1.0" encoding="UTF-16"?>' ||
  fail "the task's declaration does not say UTF-16"
if command -v xmllint > /dev/null; then
  xmllint --noout "$task" || fail "the task is not well-formed"
fi
for setting in \
  '<LogonType>S4U</LogonType>' \
  '<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>' \
  '<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>' \
  '<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>' \
  '<StartWhenAvailable>true</StartWhenAvailable>' \
  '<RunOnlyIfIdle>false</RunOnlyIfIdle>' \
  '<ExecutionTimeLimit>PT30M</ExecutionTimeLimit>' \
  '<Interval>PT5M</Interval>' \
  '<Command>C:\Proxy Lists\Sorvane.exe</Command>'; do
  grep -qF "$setting" "$work/task.xml" || fail "the task lacks $setting"
done
wine schtasks /create /xml "$task" /tn "Nolvaro zip test" /f > "$work/schtasks.out" 2>&1 ||
  fail "schtasks refused the task: $(cat "$work/schtasks.out")"
wine schtasks /delete /tn "Nolvaro zip test" /f > /dev/null 2>&1 || true

# run-sorvane.cmd as a checker calls it, from another working folder.
cmd="$folder/run-sorvane.cmd"
printf 'h1~*\r\ni1*\r\n' > "$folder/CProxies.txt"
(cd "$work" && wine cmd /c "$cmd" 2> "$work/stderr") || fail "run-sorvane.cmd exited with $?: $(cat "$work/stderr")"
wineserver -w
[ ! -e "$folder/CProxies.txt" ] || fail "the list was not sorted"
printf 'h1\r\n\r\n' > "$work/expected"
cmp "$folder/HTTP.txt" "$work/expected" || fail "HTTP.txt is not as expected"

# A list that a run took and did not finish, with no new list beside it:
# the next run through run-sorvane.cmd sorts it.
printf 'h3~*\r\n' > "$folder/CProxies.txt.sorting"
(cd "$work" && wine cmd /c "$cmd" 2> "$work/stderr") ||
  fail "run-sorvane.cmd on a list left taken exited with $?: $(cat "$work/stderr")"
wineserver -w
[ ! -e "$folder/CProxies.txt.sorting" ] || fail "the list left taken was not sorted"
printf 'h1\r\nh3\r\n\r\n' > "$work/expected"
cmp "$folder/HTTP.txt" "$work/expected" || fail "HTTP.txt is not as expected after the list left taken"

# A failed run: its exit status and its line come through.
rm "$folder/HTTP.txt"
mkdir "$folder/HTTP.txt"
printf 'h2~*\r\n' > "$folder/CProxies.txt"
status=0
(cd "$work" && wine cmd /c "$cmd" 2> "$work/stderr") || status=$?
wineserver -w
[ "$status" = 1 ] || fail "a failed run through run-sorvane.cmd exited with $status"
grep -q '^Sorvane: cannot append to .*HTTP\.txt: ' "$work/stderr" ||
  fail "no error line through run-sorvane.cmd: $(cat "$work/stderr")"

# Exit status 75 comes through as well.
standin="$work/stand-in"
mkdir -p "$standin"
cp "$cmd" "$standin/"
cp "$helper" "$standin/Sorvane.exe"
printf '75\n' > "$standin/exit-status"
status=0
(cd "$work" && wine cmd /c "$standin/run-sorvane.cmd") || status=$?
wineserver -w
[ "$status" = 75 ] || fail "run-sorvane.cmd turned exit status 75 into $status"
[ -e "$standin/started" ] || fail "run-sorvane.cmd did not start the Sorvane.exe beside it"
echo "ok: $zip"
