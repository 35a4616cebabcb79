#!/bin/sh
# The whole chain under wine, as a user runs it: Sorvane.exe is started from
# outside, in an ordinary folder, in one whose name no ANSI code page holds
# (Cyrillic beside Latin letters), in one whose path is longer than
# MAX_PATH and in a drive's root folder, and starts Mellick.exe itself
# (without a shell, which takes no long path); `wineserver -w` returns when both
# (and every other program of the prefix) have ended. The final files are
# then compared byte for byte. Each run that changed something reports
# what it did as an information event in the Application event log (and
# nothing on stdout, a file here); an idle chain reports nothing. Failed
# runs of either program must report their line on stderr and as an error
# there, and a run's warning as a warning.
# Usage: WINEPREFIX=... chain_wine_test.sh SORVANE.EXE MELLICK.EXE SCRATCH_DIR
set -eu
sorvane=$1
mellick=$2
work=$3
: "${WINEPREFIX:?WINEPREFIX must name the prefix to run in}"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# same FILE PRINTF-FORMAT: FILE holds exactly these bytes.
same() {
  printf "$2" > "$work/expected"
  cmp "$1" "$work/expected" || fail "$1 is not as expected"
}

# The debug channels that show the event log's events: the text of each
# (trace), and the source and type of each (advapi's notes that its event
# log calls are stubs).
events='-all,trace+eventlog,fixme+advapi'

# informed PROGRAM LINE: the run's report is an information event (type 4)
# of the source PROGRAM whose text is "PROGRAM: " and LINE (an ERE; wine
# cuts a long text short, after about 300 characters, so LINE may be only
# its start).
informed() {
  thread=$(grep -E "^[0-9a-f]+:trace:eventlog:ReportEventW L\"$1: $2" "$work/stderr" | head -n 1 |
    cut -d: -f1)
  [ -n "$thread" ] || fail "no event of $1 reads $2: $(cat "$work/stderr")"
  grep -Eq "^$thread:fixme:advapi:RegisterEventSourceW \(\(null\),L\"$1\"\)" "$work/stderr" ||
    fail "the report of $1 is not under its source: $(cat "$work/stderr")"
  grep -Eq "^$thread:fixme:advapi:ReportEventW \([0-9A-F]+,0x0004," "$work/stderr" ||
    fail "the report of $1 is no information event: $(cat "$work/stderr")"
}

# chain FOLDER SORVANE-AS-WINE-SEES-IT
chain() {
  dir=$1
  cp "$sorvane" "$dir/Sorvane.exe"
  cp "$mellick" "$dir/Mellick.exe"
  printf 'h1\r\n\r\n' > "$dir/HTTP.txt"
  printf 'B1\r\nkeep~~me\r\n\r\n' > "$dir/BattleNet.txt"
  incoming='h1~*\r\nh2~*\r\nb1\r\nb2\r\nkeep~~me\r\ni1*\r\nb2*\r\nd1x\r\nI1x\r\n'
  printf "$incoming" > "$dir/CProxies.txt"

  WINEDEBUG=$events wine "$2" > "$work/stdout" 2> "$work/stderr" ||
    fail "Sorvane.exe in $dir exited with $?"
  wineserver -w
  if grep -E '^(Sorvane|Mellick):' "$work/stderr"; then
    fail "a program in $dir reported an error"
  fi
  # Each run's report, as the model counts it; stdout, a file, gets none.
  informed Sorvane 'sorted CProxies\.txt: 9 lines \(0 comments, 0 without an entry\); appended HTTP\.txt 2, BattleNet\.txt 3, IPBanned\.txt 1, Denied_Socks\.txt 1; 1 repeat within the list, 1 pruned as BattleNet\.txt holds it; archive copy CP_[0-9]{2}-[0-9]{2}-[0-9]{4}_-?[0-9]+\.txt; [0-9,]+\.[0-9]{3} s"$'
  informed Mellick 'rewrote BattleNet\.txt whole: 4 lines kept, 1 repeat and 2 empty lines dropped; HTTP\.txt whole: 2 lines kept, 1 repeat and 2 empty lines dropped; [0-9,]+\.[0-9]{3} s"$'
  [ ! -s "$work/stdout" ] || fail "a run in $dir wrote to a file as stdout: $(cat "$work/stdout")"

  same "$dir/HTTP.txt" 'h1\r\nh2\r\n\r\n'
  same "$dir/BattleNet.txt" 'B1\r\nkeep~~me\r\nb2\r\nkeep~~me\r\n\r\n'
  same "$dir/IPBanned.txt" 'i1\r\n\r\n'
  same "$dir/Denied_Socks.txt" 'd1\r\n\r\n'
  names=$(cd "$dir" && echo *)
  [ "$names" = "BattleNet.txt Denied_Socks.txt HTTP.txt IPBanned.txt Mellick.exe Old_CProxies Sorvane.exe" ] ||
    fail "$dir holds: $names"
  copies=$(cd "$dir/Old_CProxies" && echo *)
  echo "$copies" | grep -Eq '^CP_[0-9]{2}-[0-9]{2}-[0-9]{4}_-?[1-9][0-9]*\.txt$' ||
    fail "archive of $dir holds: $copies"
  same "$dir/Old_CProxies/$copies" "$incoming"
  # An idle chain reports nothing.
  WINEDEBUG=$events wine "$2" 2> "$work/stderr" || fail "an idle Sorvane.exe in $dir exited with $?"
  wineserver -w
  if grep ReportEventW "$work/stderr"; then fail "an idle chain in $dir reported"; fi
  echo "ok: $dir"
}

rm -rf "$work"
# The name in UTF-8, as Linux file names are and as wine reads them.
named="$work/списки Dmitriy_Дмитрий"
mkdir -p "$work/folder with spaces" "$work/root" "$named"
chain "$work/folder with spaces" "$work/folder with spaces/Sorvane.exe"
chain "$named" "$named/Sorvane.exe"

# A folder whose full path, as Windows names it, is longer than MAX_PATH
# (260): every call takes it, and Sorvane.exe starts the Mellick.exe beside
# it.
long="$work/$(printf '%0120d' 0 | tr 0 l)/$(printf '%0120d' 0 | tr 0 o)/lists"
mkdir -p "$long"
[ ${#long} -gt 260 ] || fail "the long folder's path is only ${#long} characters"
chain "$long" "$long/Sorvane.exe"

# There, as anywhere, a Mellick.exe that cannot be started fails the run
# once the list is sorted, with one line that says so.
rm "$long/Mellick.exe"
printf 'h3~*\r\n' > "$long/CProxies.txt"
status=0
wine "$long/Sorvane.exe" 2> "$work/stderr" || status=$?
wineserver -w
[ "$status" = 1 ] || fail "a run without Mellick.exe exited with $status"
[ "$(grep -c . "$work/stderr")" = 1 ] && grep -q '^Sorvane: cannot start .*Mellick\.exe: .*the sorting is done' "$work/stderr" ||
  fail "a run without Mellick.exe reported: $(cat "$work/stderr")"
same "$long/HTTP.txt" 'h1\r\nh2\r\n\r\nh3\r\n\r\n'
[ ! -e "$long/CProxies.txt" ] || fail "the list was not sorted without Mellick.exe"
echo "ok: no Mellick.exe in the long folder"

# A drive of the test's own prefix for the root folder run; its paths hold
# a doubled separator ("R:\\CProxies.txt").
drive="$WINEPREFIX/dosdevices/r:"
rm -f "$drive"
trap 'rm -f "$drive"' EXIT
ln -s "$work/root" "$drive"
chain "$work/root" 'R:\Sorvane.exe'

# reported PROGRAM LINE-START [LEVEL [EVENT-START]]: a line beginning with
# LINE-START is on stderr and also in the Application event log as an event
# of LEVEL (err, the default, or warn), which wine shows on its eventlog
# channel as UTF-16 text, quoted, backslashes doubled and every character
# beyond ASCII as \XXXX: EVENT-START is the line's start so written, if it
# differs.
reported() {
  level=${3:-err}
  grep -q "^$1: $2" "$work/stderr" ||
    fail "no line on stderr: $(cat "$work/stderr")"
  quoted=$(printf '%s' "${4:-$2}" | sed 's/\\\\/&&/g')
  grep -q "^[0-9a-f]*:$level:eventlog:ReportEventW L\"$1: $quoted" "$work/stderr" ||
    fail "no $level event of $1: $(cat "$work/stderr")"
}

# A failed run there: a non-zero exit status, and one error line that names
# the file by its joined path, on stderr and in the event log.
rm -rf "$work/root"
mkdir -p "$work/root/Denied_Socks.txt"
cp "$sorvane" "$work/root/Sorvane.exe"
printf 'd x\r\n' > "$work/root/CProxies.txt"
if WINEDEBUG=-all,err+eventlog wine 'R:\Sorvane.exe' 2> "$work/stderr"; then
  fail "a failed run in R:\\ exited with 0"
fi
wineserver -w
reported Sorvane 'cannot append to R:.*Denied_Socks\.txt: '
same "$work/root/CProxies.txt" 'd x\r\n'
echo "ok: failed run in R:\\"

# A failed Mellick: a folder in the way of its rewrite's temporary file.
rm -rf "$work/root"
mkdir -p "$work/root/HTTP.txt.rewrite-tmp"
cp "$mellick" "$work/root/Mellick.exe"
printf 'h\r\nh\r\n' > "$work/root/HTTP.txt"
if WINEDEBUG=-all,err+eventlog wine 'R:\Mellick.exe' 2> "$work/stderr"; then
  fail "a failed Mellick in R:\\ exited with 0"
fi
wineserver -w
reported Mellick 'cannot [a-z ]*R:.*HTTP\.txt\.rewrite-tmp: '
same "$work/root/HTTP.txt" 'h\r\nh\r\n'
echo "ok: failed Mellick in R:\\"

# A warning: an undo record cut short protects nothing and is removed; the
# run goes on. The warning is on stderr (UTF-8) and a warning event
# (UTF-16), and names the folder as it is. The folder is reached through a
# drive of its own, which keeps the event's text short enough for wine to
# show it whole.
rm -rf "$named"
mkdir -p "$named"
cp "$sorvane" "$named/Sorvane.exe"
cp "$mellick" "$named/Mellick.exe"
printf 'Sorvane undo' > "$named/Sorvane.undo"
drive_s="$WINEPREFIX/dosdevices/s:"
rm -f "$drive_s"
trap 'rm -f "$drive" "$drive_s"' EXIT
ln -s "$work" "$drive_s"
WINEDEBUG=-all,warn+eventlog wine 'S:\списки Dmitriy_Дмитрий\Sorvane.exe' 2> "$work/stderr" ||
  fail "a run with a record cut short exited with $?"
wineserver -w
grep -Fq 'Sorvane: warning: removed S:\списки Dmitriy_Дмитрий\Sorvane.undo: it is incomplete' \
  "$work/stderr" || fail "no warning on stderr: $(cat "$work/stderr")"
grep -Fq ':warn:eventlog:ReportEventW L"Sorvane: warning: removed S:\\\0441\043f\0438\0441\043a\0438 Dmitriy_\0414\043c\0438\0442\0440\0438\0439\\Sorvane.undo: it is incomplete"' \
  "$work/stderr" || fail "no warning event: $(cat "$work/stderr")"
[ ! -e "$named/Sorvane.undo" ] || fail "the record cut short is still there"
echo "ok: warning in $named"

# A folder on a network drive, where the file server keeps the sharing
# modes only for its own clients: a program on the server writes the list
# without them (here a program of this system, which wine's sharing modes
# do not see either). The sorter must not take the sharing mode for a
# lease there: it waits until the list has stayed unchanged, and every
# line the writer wrote is sorted once.
share="$work/share"
rm -rf "$share"
mkdir -p "$share"
cp "$sorvane" "$share/Sorvane.exe"
cp "$mellick" "$share/Mellick.exe"
drive_n="$WINEPREFIX/dosdevices/n:"
rm -f "$drive_n"
trap 'rm -f "$drive" "$drive_s" "$drive_n"' EXIT
ln -s "$share" "$drive_n"
wine reg add 'HKLM\Software\Wine\Drives' /v 'n:' /d network /f > /dev/null 2>&1 ||
  fail "cannot make N: a network drive"
wineserver -w
: > "$share/CProxies.txt"
(
  exec 3>> "$share/CProxies.txt"
  i=0
  while [ $i -lt 400 ]; do
    printf 'w%d~*\r\n' $i >&3
    i=$((i + 1))
    sleep 0.01
  done
) &
writer=$!
sleep 0.5
wine 'N:\Sorvane.exe' 2> "$work/stderr" || fail "the run on N: exited with $?: $(cat "$work/stderr")"
wineserver -w
wait $writer
[ ! -e "$share/CProxies.txt" ] || wine 'N:\Sorvane.exe' 2>> "$work/stderr" ||
  fail "the second run on N: exited with $?: $(cat "$work/stderr")"
wineserver -w
sorted=$(tr -d '\r' < "$share/HTTP.txt" | grep -c '^w[0-9]*$' || true)
distinct=$(tr -d '\r' < "$share/HTTP.txt" | grep '^w[0-9]*$' | sort -u | wc -l)
[ "$sorted" = 400 ] && [ "$distinct" = 400 ] ||
  fail "on N: the lists hold $sorted of the writer's 400 lines ($distinct distinct)"
echo "ok: a list written on the server of a network drive"
