#!/usr/bin/env bash
# The chain on real file systems that nobody here wrote, reached through
# FUSE and userspace servers: an exFAT image (exfat-fuse), an NTFS image
# (ntfs-3g), an SFTP share (sshfs to a local sshd) and an SMB share
# (smbnetfs to a local smbd), each server bound to 127.0.0.1 on a spare
# port, with throwaway keys and configuration in the work folder.
#
#   tests/real_fs_test.sh SORVANE MELLICK WORK_DIR [KIND...]
#
# KIND is exfat, ntfs, sftp or smb (all four by default); REAL_FS_CASES,
# a regular expression, picks cases by name. On each mount:
#   - scenarios: folders laid out as a user has them, the chain run on
#     them, every file compared byte for byte with what the same chain
#     leaves on the local disk (and, for the first, with literal bytes);
#   - a kill sweep: each program killed at each of its writes, flushes,
#     renames, links, unlinks, truncations, folder creations and mode
#     changes in turn, then the chain, which must leave exactly the
#     undisturbed result; on the images, also a kill after a cut and the
#     image mounted again, which numbers exFAT's files afresh;
#   - a checker still writing: pieces written through the mount while a
#     run goes on, and on the shares pieces written on the server's own
#     disk (as a checker on another machine does), straight into the list
#     or under another name renamed into place (and on SFTP for 10 s into
#     a mount that keeps no sizes in its cache): every line ends up in
#     exactly one list, once.
# Every case prints one line, "ok: KIND: CASE" or "FAIL: KIND: CASE: why";
# the exit status is 1 when any failed. Without /dev/fuse, or not run as
# root (loop devices, servers, mounts), it prints one line and exits 2
# (skipped); a kind whose tools are missing is skipped with one line.
# Whatever it mounted or started is unmounted and stopped on exit.
set -u
sorvane=$1
mellick=$2
work=$3
shift 3
kinds=${*:-exfat ntfs sftp smb}

if [ ! -c /dev/fuse ]; then echo "real_fs_test: skipped: no /dev/fuse"; exit 2; fi
if [ "$(id -u)" -ne 0 ]; then echo "real_fs_test: skipped: needs root"; exit 2; fi
have() { command -v "$1" >/dev/null 2>&1 || [ -x "$1" ]; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
top=$work  # each kind works in a folder of its own under it

# What a kind has to undo on exit, newest first.
mounts=()
pids=()
loops=()
made_run_sshd=
cleanup_kind() {
  local m p l
  for m in "${mounts[@]}"; do
    if mountpoint -q "$m" 2>/dev/null; then
      timeout 20 umount "$m" 2>/dev/null || timeout 10 umount -l "$m" 2>/dev/null ||
        echo "real_fs_test: could not unmount $m" >&2
    fi
  done
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  # (exfat-fuse may still hold its device for a moment after the unmount.)
  for l in "${loops[@]}"; do
    until_true 10 losetup -d "$l" || echo "real_fs_test: could not detach $l" >&2
  done
  [ -z "$made_run_sshd" ] || rmdir /run/sshd 2>/dev/null || true
}
# check KIND CASE FUNCTION ARGS...: runs the case in a subshell; its
# `fail` ends it with the reason.
check() {
  local kind=$1 name=$2 why
  shift 2
  [[ $name =~ ${REAL_FS_CASES:-.} ]] || return 0
  why=$( ( "$@" ) 2>&1 >/dev/null )
  if [ $? -eq 0 ]; then
    echo "ok: $kind: $name${why:+ ($(printf '%s' "$why" | tail -n 1))}"
  else
    echo "FAIL: $kind: $name: $(printf '%s' "$why" | tail -n 3 | tr '\n' ' ')"
    settle
  fi
}
fail() { echo "$*" >&2; exit 1; }

# smbnetfs fails further calls for a moment after it failed one: a failed
# case is followed by a wait (at most 30 s) for the mount to write, read
# and remove a file three times in a row.
probe() {
  printf 'probe\r\n' > "$root/probe.txt" && [ "$(cat "$root/probe.txt")" = $'probe\r' ] &&
    rm "$root/probe.txt"
}
settle() {
  local good=0 deadline=$((SECONDS + 30))
  while [ $good -lt 3 ] && [ $SECONDS -lt $deadline ]; do
    if probe 2>/dev/null; then good=$((good + 1)); else good=0; fi
    sleep 0.5
  done
}

# until_true SECONDS COMMAND...: waits, at most SECONDS, for COMMAND to
# succeed.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# A TCP port on 127.0.0.1 that nobody listens on.
spare_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return 0; fi
  done
  return 1
}

# ---------------------------------------------------------------- layouts
# Each lays out a folder before the run; the programs are copied in.
install_programs() {
  cp "$sorvane" "$1/Sorvane"
  cp "$mellick" "$1/Mellick"
}

# The lists of the Windows chain test: every marker, repeats across lists,
# a "~~" line kept twice.
lay_markers() {
  printf 'h1\r\n\r\n' > "$1/HTTP.txt"
  printf 'B1\r\nkeep~~me\r\n\r\n' > "$1/BattleNet.txt"
  printf 'h1~*\r\nh2~*\r\nb1\r\nb2\r\nkeep~~me\r\ni1*\r\nb2*\r\nd1x\r\nI1x\r\n' > "$1/CProxies.txt"
}
expect_markers() {
  same "$1/HTTP.txt" 'h1\r\nh2\r\n\r\n'
  same "$1/BattleNet.txt" 'B1\r\nkeep~~me\r\nb2\r\nkeep~~me\r\n\r\n'
  same "$1/IPBanned.txt" 'i1\r\n\r\n'
  same "$1/Denied_Socks.txt" 'd1\r\n\r\n'
  local copies
  copies=$(cd "$1/Old_CProxies" && echo *)
  echo "$copies" | grep -Eq '^CP_[0-9]{2}-[0-9]{2}-[0-9]{4}_-?[0-9]+\.txt$' ||
    fail "the archive holds: $copies"
  same "$1/Old_CProxies/$copies" 'h1~*\r\nh2~*\r\nb1\r\nb2\r\nkeep~~me\r\ni1*\r\nb2*\r\nd1x\r\nI1x\r\n'
}

# The fault sweep's folder: a list that needs sorting, lists with repeats,
# one missing, a clean list with an earlier block after it (its end
# rewritten under a tail record).
lay_mixed() {
  printf 'h1~*\r\nb1\r\nB1\r\ni1*\r\nd1x\r\nk~~1\r\nk~~1\r\n### c\r\n' > "$1/CProxies.txt"
  printf 'old h\r\nh1\r\n' > "$1/HTTP.txt"
  printf 'old b' > "$1/BattleNet.txt"
  # (Each file written by one redirection: smbnetfs refuses appending opens.)
  { seq 0 199 | sed 's/.*/d.&:80\r/'; printf '\r\nd.7:80\r\nnew:1\r\n\r\n'; } > "$1/Denied_Socks.txt"
}

# Mellick's rules on edge lines: empty lines, letter case, a lone LF inside
# a line, a last line without its end, "~~" lines kept.
lay_lines() {
  printf 'a\r\n\r\nA\r\nb\nc\r\nb\nC\r\nk~~\r\nk~~\r\nlast' > "$1/HTTP.txt"
  printf '\r\n\r\n' > "$1/IPBanned.txt"
  printf 'x\r\ny\r\nX\r\n\r\n' > "$1/BattleNet.txt"
}

# Only a taken list, as a run killed after taking it leaves the folder.
lay_taken() {
  printf 'old h\r\n\r\n' > "$1/HTTP.txt"
  printf 't1~*\r\nt2\r\nt3*\r\nold h~*\r\n' > "$1/CProxies.txt.sorting"
}

# A list large enough for the threaded pass (over 1 MiB), a few repeats.
lay_large() {
  seq 1 90000 | sed 's/.*/10.0.&:8080\r/' > "$1/Denied_Socks.txt"
  { seq 1 1000 | sed 's/.*/10.0.&:8080x\r/'; seq 1 500 | sed 's/.*/n.&:1~*\r/'; } > "$1/CProxies.txt"
}

# A block of over a megabyte after a clean list, its repeats first: the
# pass rewrites only the list's end, and its record keeps an old end large
# enough to go to the disk uncached where the file system allows.
lay_bigblock() {
  seq 1 120000 | sed 's/.*/10.0.&:8080\r/' > "$1/Denied_Socks.txt"
  { seq 1 1000 | sed 's/.*/10.0.&:8080x\r/'; seq 1 100000 | sed 's/.*/n.&:1080x\r/'; } > "$1/CProxies.txt"
}

# same FILE PRINTF-FORMAT: FILE holds exactly these bytes.
same() {
  printf "$2" > "$work/expected"
  cmp -s "$1" "$work/expected" || fail "$1 is not as expected: $(od -An -c "$1" | tr -s ' ' | head -c 300)"
}

# The lists, the taken list and the archive copies' bytes, as one text,
# and any name that should not be there.
snapshot_once() {
  local f names bytes copies
  names=$(ls -A "$1") || return 1
  for f in HTTP.txt BattleNet.txt IPBanned.txt Denied_Socks.txt CProxies.txt CProxies.txt.sorting; do
    if [ -d "$1/$f" ]; then echo "$f:folder"
    elif echo "$names" | grep -q -x -F "$f"; then
      bytes=$(od -An -c "$1/$f") || return 1
      echo "$f:$(echo "$bytes" | tr -d ' \n')"
    fi
  done
  if [ -d "$1/Old_CProxies" ]; then
    copies=$(ls -A "$1/Old_CProxies") || return 1
    for f in $copies; do
      bytes=$(od -An -c "$1/Old_CProxies/$f") || return 1
      echo "archive:$(echo "$bytes" | tr -d ' \n')"
    done | sort
  fi
  echo "$names" | grep -v -x -e Sorvane -e Mellick -e Old_CProxies -e HTTP.txt -e BattleNet.txt \
    -e IPBanned.txt -e Denied_Socks.txt -e CProxies.txt | sed 's/^/stray:/'
  return 0
}
# (smbnetfs fails every call for a moment now and then, after a call it
# failed or not: the folder is looked at again, for at most 10 s.)
snapshot() {
  local i
  for i in $(seq 20); do
    snapshot_once "$1" 2>/dev/null > "$work/snapshot" && { cat "$work/snapshot"; return 0; }
    sleep 0.5
  done
  echo "unreadable: $(snapshot_once "$1" 2>&1 | tail -n 1)"
}

# Waits (at most a minute) for any Mellick of the folder to end.
mellick_done() { ! pgrep -f "^$1/Mellick" >/dev/null 2>&1; }
wait_mellick() { until_true 60 mellick_done "$1" || fail "Mellick in $1 did not end"; }

# chain FOLDER [warnings]: the chain as a user runs it (Sorvane, then
# Mellick again for good measure once Sorvane's has ended), every run
# bounded in time; silent, or with "warnings" only warnings.
chain() {
  local status=0
  timeout 300 "$1/Sorvane" 2> "$work/${1##*/}.err" || status=$?
  wait_mellick "$1"
  [ $status -eq 0 ] || fail "Sorvane exited with $status: $(cat "$work/${1##*/}.err")"
  timeout 300 "$1/Mellick" 2>> "$work/${1##*/}.err" || fail "Mellick exited with $?: $(cat "$work/${1##*/}.err")"
  if [ "${2:-}" = warnings ]; then
    ! grep -v -E '^(Sorvane|Mellick): warning: ' "$work/${1##*/}.err" || fail "the chain said: $(cat "$work/${1##*/}.err")"
  else
    [ ! -s "$work/${1##*/}.err" ] || fail "the chain said: $(cat "$work/${1##*/}.err")"
  fi
}

# The undisturbed result of a layout on the local disk (made before the
# kinds start).
reference() { cat "$top/local/$1.snapshot"; }
make_reference() {
  local dir="$top/local/$1"
  mkdir -p "$dir"
  install_programs "$dir"
  "lay_$1" "$dir"
  ( chain "$dir" ) || { echo "real_fs_test: the local chain on $1 failed" >&2; exit 1; }
  snapshot "$dir" > "$top/local/$1.snapshot"
}

# fresh DIR: an empty folder at DIR with the programs in it. (smbnetfs
# answers EIO to every call for about half a second after it failed one:
# the case before may have left it so.)
fresh() {
  rm -f "$work/${1##*/}.err"
  until_true 10 rm -rf "$1" || fail "cannot clear $1"
  until_true 10 mkdir -p "$1" || fail "cannot make $1"
  install_programs "$1" || fail "cannot copy the programs into $1"
}

# ---------------------------------------------------------------- cases
# scenario ROOT LAYOUT: the chain on the layout gives the local result.
scenario() {
  local dir="$1/$2"
  fresh "$dir"
  "lay_$2" "$dir"
  chain "$dir"
  [ "$(snapshot "$dir")" = "$(reference "$2")" ] ||
    fail "differs from the local disk: $(diff <(reference "$2") <(snapshot "$dir") | head -c 400)"
  if [ "$2" = markers ]; then expect_markers "$dir"; fi
}

# An idle chain on a clean folder changes nothing.
idle() {
  local dir="$1/idle" before
  fresh "$dir"
  lay_markers "$dir"
  chain "$dir"
  before=$(snapshot "$dir"; ls -l --time-style=+%s.%N "$dir" | grep -v -e Sorvane -e Mellick)
  chain "$dir"
  [ "$(snapshot "$dir"; ls -l --time-style=+%s.%N "$dir" | grep -v -e Sorvane -e Mellick)" = "$before" ] ||
    fail "an idle chain changed the folder"
}

# A failed run (a folder where a list should be) changes nothing and says
# so in one line; the chain after the fix gives the local result.
failed_run() {
  local dir="$1/failed" before status=0
  fresh "$dir"
  lay_mixed "$dir"
  rm "$dir/BattleNet.txt"
  mkdir "$dir/BattleNet.txt"
  before=$(snapshot "$dir")
  timeout 300 "$dir/Sorvane" 2> "$work/${dir##*/}.err" || status=$?
  wait_mellick "$dir"
  [ $status -ne 0 ] || fail "the run with a folder at BattleNet.txt exited 0"
  [ "$(wc -l < "$work/${dir##*/}.err")" -eq 1 ] || fail "not one line: $(cat "$work/${dir##*/}.err")"
  # Where the list's name cannot be given back without the risk of
  # replacing a new list of the checker's (no link, no rename that refuses
  # to replace), the list stays under the taken name, whole.
  local after
  after=$(snapshot "$dir")
  if [ "$after" != "$before" ] && ! echo "$after" | grep -q '^CProxies\.txt:' &&
     echo "$after" | grep -q '^CProxies\.txt\.sorting:'; then
    after=$(echo "$after" | sed -e 's/^CProxies\.txt\.sorting:/CProxies.txt:/' -e '/^stray:CProxies\.txt\.sorting$/d')
    echo "the list stays as CProxies.txt.sorting" >&2
  fi
  [ "$after" = "$before" ] || fail "the failed run changed: $(diff <(echo "$before") <(snapshot "$dir"))"
  rmdir "$dir/BattleNet.txt"
  printf 'old b' > "$dir/BattleNet.txt"
  chain "$dir"
  [ "$(snapshot "$dir")" = "$(reference mixed)" ] || fail "the chain after the failed run differs"
}

# sorter_refused ROOT: where the file system refuses to rename a file that
# the run holds open (smbnetfs answers EBUSY), Sorvane cannot archive the
# list it took; the run fails in one line and nothing is lost: the lists
# as they were, the incoming list whole under its name or the taken one,
# no record and no archive copy left.
sorter_refused() {
  local dir="$1/refused" before after status=0
  fresh "$dir"
  lay_mixed "$dir"
  before=$(snapshot "$dir")
  timeout 300 "$dir/Sorvane" 2> "$work/${dir##*/}.err" || status=$?
  wait_mellick "$dir"
  [ $status -ne 0 ] || fail "Sorvane exited 0 where it cannot archive"
  grep -q 'Device or resource busy' "$work/${dir##*/}.err" ||
    fail "not the refused rename: $(cat "$work/${dir##*/}.err")"
  [ "$(grep -c -v ': warning: ' "$work/${dir##*/}.err")" -eq 1 ] ||
    fail "not one line: $(cat "$work/${dir##*/}.err")"
  after=$(snapshot "$dir" | sed -e 's/^CProxies\.txt\.sorting:/CProxies.txt:/' \
                               -e '/^stray:CProxies\.txt\.sorting$/d')
  [ "$after" = "$before" ] || fail "the refused run changed: $(diff <(echo "$before") <(echo "$after") | head -c 400)"
}

# mellick_alone ROOT: Mellick on the folder a sorter run leaves gives the
# local result.
mellick_alone() {
  local dir="$1/mellick-alone"
  fresh "$dir"
  cp -R "$top/local/for-mellick/." "$dir/" || fail "cannot copy the folder for Mellick"
  timeout 300 "$dir/Mellick" 2> "$work/${dir##*/}.err" || fail "Mellick exited with $?: $(cat "$work/${dir##*/}.err")"
  [ ! -s "$work/${dir##*/}.err" ] || fail "Mellick said: $(cat "$work/${dir##*/}.err")"
  [ "$(snapshot "$dir")" = "$(reference mixed)" ] ||
    fail "differs from the local disk: $(diff <(reference mixed) <(snapshot "$dir") | head -c 400)"
}

# kill_sweep ROOT PROGRAM: PROGRAM killed at the Nth call of a kind, then
# the chain: exactly the undisturbed result. Mellick is killed at every
# call it makes; Sorvane, whose every run with a list waits seconds where
# there is no lease, at REAL_FS_KILLS of its calls (4 unless told; "all"
# for every one), picked with a seed of the kind's own from those an
# undisturbed run makes.
kill_calls="write fsync fdatasync rename renameat2 link linkat unlink unlinkat ftruncate mkdir mkdirat fchmod"
kill_sweep() {
  local root=$1 program=$2 dir="$1/kill-$2" call n runs=0 expected why points
  expected=$(reference mixed)
  # The points: "CALL N" for every call of those kinds the program makes.
  lay_sweep "$dir" "$program"
  timeout 300 strace -o "$work/${dir##*/}.trace" -e trace="${kill_calls// /,}" "$dir/$program" 2>/dev/null
  wait_mellick "$dir"
  points=$(sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$work/${dir##*/}.trace" |
           awk '{ print $1, ++seen[$1] }')
  [ -n "$points" ] || fail "no call was traced"
  if [ "$program" = Sorvane ] && [ "${REAL_FS_KILLS:-4}" != all ]; then
    points=$(echo "$points" | awk -v seed="$seed" -v k="${REAL_FS_KILLS:-4}" '
      BEGIN { srand(seed) } { line[NR] = $0 }
      END { for (i = NR; i > 1; i--) { j = int(rand() * i) + 1; t = line[i]; line[i] = line[j]; line[j] = t }
            for (i = 1; i <= NR && i <= k; i++) print line[i] }')
  fi
  while read -r call n; do
    lay_sweep "$dir" "$program"
    # Only the program itself is traced: the Mellick that Sorvane starts
    # runs undisturbed.
    (timeout 300 strace -o "$work/${dir##*/}.trace" -e trace=$call \
      -e inject=$call:signal=SIGKILL:when=$n "$dir/$program"; true) 2>/dev/null
    wait_mellick "$dir"
    grep -q 'killed by SIGKILL' "$work/${dir##*/}.trace" || fail "$call #$n was not reached"
    runs=$((runs + 1))
    why=$( (chain "$dir" warnings) 2>&1 ) || fail "$call #$n: $why"
    [ "$(snapshot "$dir")" = "$expected" ] ||
      fail "$call #$n: the chain after it differs: $(diff <(echo "$expected") <(snapshot "$dir") | head -c 400)"
  done <<< "$points"
  echo "$runs kills: $(echo "$points" | tr '\n' ',' | sed 's/,$//')" >&2
}

# killed_then_remounted ROOT KIND: Mellick killed just after it cut a list
# for its new end (at the first write after its first truncation), the
# image mounted again and the folder's other files looked at first (as
# any program may), so that a file system that numbers its files at each
# mount gives the list another number; then the chain: exactly the
# undisturbed result.
killed_then_remounted() {
  local root=$1 kind=$2 dir="$1/remounted" n before after
  lay_sweep "$dir" Mellick
  timeout 300 strace -o "$work/remounted.trace" -e trace=write,ftruncate "$dir/Mellick" 2>/dev/null
  n=$(awk '/^write\(/ { ++writes } /^ftruncate\(/ { print writes + 1; exit }' "$work/remounted.trace")
  [ -n "$n" ] || fail "the pass cut no list"
  lay_sweep "$dir" Mellick
  before=$(stat -c %i "$dir/HTTP.txt")
  (timeout 300 strace -o "$work/remounted.trace" -e trace=write \
    -e inject=write:signal=SIGKILL:when=$n "$dir/Mellick"; true) 2>/dev/null
  grep -q 'killed by SIGKILL' "$work/remounted.trace" || fail "write #$n was not reached"
  ls "$dir"/*.tail-undo > /dev/null 2>&1 || fail "no tail record after the kill"
  timeout 30 umount "$root" || fail "cannot unmount $root"
  until_true 20 eval '! mountpoint -q "$root"'
  "mount_again_$kind" || fail "cannot mount $root again"
  for f in $(ls -r "$dir"); do stat "$dir/$f" > /dev/null; done
  after=$(stat -c %i "$dir/HTTP.txt")
  why=$( (chain "$dir" warnings) 2>&1 ) || fail "$why"
  [ "$(snapshot "$dir")" = "$(reference mixed)" ] ||
    fail "the chain after it differs: $(diff <(reference mixed) <(snapshot "$dir") | head -c 400)"
  echo "HTTP.txt numbered $before, then $after" >&2
}

# lay_sweep DIR PROGRAM: the sweep's folder before PROGRAM runs; for
# Mellick, as a sorter run on the local disk leaves it for its Mellick.
lay_sweep() {
  fresh "$1"
  if [ "$2" = Sorvane ]; then
    lay_mixed "$1"
  else
    cp -R "$top/local/for-mellick/." "$1/" || fail "cannot copy the folder for Mellick"
  fi
}

# lines_once DIR FIRST LAST: each of the checker's lines n.FIRST..n.LAST is
# in HTTP.txt exactly once, nothing else is in any list, nothing is left
# to sort, and the archive holds every line.
lines_once() {
  local dir=$1 first=$2 last=$3 missing doubled
  seq "$first" "$last" | sed 's/.*/c.&:80/' > "$work/written"
  tr -d '\r' < "$dir/HTTP.txt" | sed '/^$/d' | sort > "$work/sorted-http"
  missing=$(sort "$work/written" | comm -23 - <(sort -u "$work/sorted-http") | wc -l)
  doubled=$(uniq -d "$work/sorted-http" | wc -l)
  cat "$dir"/Old_CProxies/* 2>/dev/null | tr -d '\r' | sed 's/~\*$//' | sort -u > "$work/archived"
  local archived_only
  archived_only=$(comm -12 <(sort "$work/written") "$work/archived" |
                  comm -23 - <(sort -u "$work/sorted-http") | wc -l)
  [ "$missing" -eq 0 ] || fail "$missing of $((last - first + 1)) lines reached no list ($archived_only of them only the archive copy)"
  [ "$doubled" -eq 0 ] || fail "$doubled lines twice in HTTP.txt"
  [ ! -e "$dir/CProxies.txt" ] && [ ! -e "$dir/CProxies.txt.sorting" ] || fail "a list is left to sort"
  for f in BattleNet.txt IPBanned.txt Denied_Socks.txt; do
    [ ! -e "$dir/$f" ] || [ -z "$(tr -d '\r\n' < "$dir/$f")" ] || fail "$f holds entries"
  done
}

# checker_writing ROOT WRITER_ROOT NAME [PIECES]: a checker appends
# PIECES (16) pieces of lines to the list, holding it open between pieces
# (a quarter second apart), while the chain is started after its first
# piece; then the chain again until nothing is left. WRITER_ROOT is where
# the checker writes the same folder: through the mount, or the server's
# own disk.
checker_writing() {
  local dir="$1/$3" wdir="$2/$3" pieces=${4:-16} per=50 piece start i
  fresh "$dir"
  rm -f "$work/$3.first"
  sync
  # The checker: a read-write handle moved to the end (appending through a
  # write-only one is what smbnetfs refuses), pieces written through it.
  (
    exec 3<> "$wdir/CProxies.txt" || exit 1
    cat <&3 > /dev/null
    for piece in $(seq 0 $((pieces - 1))); do
      start=$((piece * per + 1))
      seq $start $((start + per - 1)) | sed 's/.*/c.&:80~*\r/' >&3 || exit 1
      touch "$work/$3.first"
      sleep 0.25
    done
    exec 3>&-
  ) &
  local writer=$!
  # The run starts as soon as the first piece is written (a unit or a
  # timer may start it at any moment), whatever the mount shows yet.
  until_true 20 test -e "$work/$3.first" || fail "the checker's first piece was never written"
  local status=0
  timeout 300 "$dir/Sorvane" 2> "$work/${dir##*/}.err" || status=$?
  wait_mellick "$dir"
  wait "$writer" || fail "the checker could not write"
  [ $status -eq 0 ] || [ $status -eq 75 ] || fail "Sorvane exited with $status: $(cat "$work/${dir##*/}.err")"
  # Whatever came late is a list for the next runs.
  for i in 1 2 3 4; do
    [ -e "$dir/CProxies.txt" ] || [ -e "$dir/CProxies.txt.sorting" ] || break
    sleep 1
    timeout 300 "$dir/Sorvane" 2>> "$work/${dir##*/}.err"
    wait_mellick "$dir"
  done
  lines_once "$dir" 1 $((pieces * per))
}

# checker_renaming ROOT WRITER_ROOT: the rule for a checker that the
# programs cannot see: it writes each list under another name, in pieces,
# and renames it to CProxies.txt when done and the name is free; the runs
# go on meanwhile, one every half second, until the last list is sorted.
checker_renaming() {
  local dir="$1/renaming" wdir="$2/renaming" lists=4 per=100 list start i
  fresh "$dir"
  (
    for list in $(seq 0 $((lists - 1))); do
      start=$((list * per + 1))
      : > "$wdir/CProxies.txt.part" || exit 1
      for i in 0 1 2 3; do
        seq $((start + i * per / 4)) $((start + (i + 1) * per / 4 - 1)) |
          sed 's/.*/c.&:80~*\r/' >> "$wdir/CProxies.txt.part" || exit 1
        sleep 0.1
      done
      for _ in $(seq 200); do [ -e "$wdir/CProxies.txt" ] || break; sleep 0.1; done
      [ ! -e "$wdir/CProxies.txt" ] || exit 1
      mv "$wdir/CProxies.txt.part" "$wdir/CProxies.txt" || exit 1
    done
  ) &
  local writer=$! deadline=$((SECONDS + 120))
  while kill -0 "$writer" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    timeout 300 "$dir/Sorvane" 2>> "$work/renaming.err"
    wait_mellick "$dir"
    sleep 0.5
  done
  wait "$writer" ||
    fail "the checker found CProxies.txt never free, or could not write: $(tail -n 1 "$work/renaming.err")"
  for i in 1 2 3 4; do
    [ -e "$dir/CProxies.txt" ] || [ -e "$dir/CProxies.txt.sorting" ] || break
    timeout 300 "$dir/Sorvane" 2>> "$work/renaming.err"
    wait_mellick "$dir"
    sleep 1
  done
  lines_once "$dir" 1 $((lists * per))
}

# fsck_clean KIND IMAGE: the file system's own check finds nothing.
fsck_clean() {
  case $1 in
    exfat) fsck.exfat -n "$2" > "$work/fsck.out" 2>&1 || fail "fsck.exfat: $(tail -n 3 "$work/fsck.out")" ;;
    ntfs) ntfsfix -n "$2" > "$work/fsck.out" 2>&1 || fail "ntfsfix: $(tail -n 3 "$work/fsck.out")" ;;
  esac
}

# ---------------------------------------------------------------- mounts
# The servers and the shares' FUSE programs run in sessions of their own:
# smbd, stopped, signals its whole process group, which would otherwise
# be this script's and its caller's.
# Each sets `root` (the folder on the mount) and `server_root` (the same
# folder on the server's disk, for the shares), or says why it cannot.
mount_exfat() {
  have mkfs.exfat && have mount.exfat-fuse || { echo "needs exfatprogs and exfat-fuse"; return 1; }
  truncate -s 96M "$work/exfat.img" && mkfs.exfat "$work/exfat.img" >/dev/null 2>&1 ||
    { echo "mkfs.exfat failed"; return 1; }
  # As root, exfat-fuse mounts block devices only.
  local dev
  dev=$(losetup -f --show "$work/exfat.img" 2>/dev/null) || { echo "no loop device for the image"; return 1; }
  loops+=("$dev")
  mkdir -p "$work/exfat"
  mounts=("$work/exfat" "${mounts[@]}")
  # Without permission bits every file shows the mount's mode: with the
  # default (all may write) a run as root refuses the folder, as it should,
  # so the mount gives the owner alone the right to write.
  timeout 30 mount.exfat-fuse -o umask=022 "$dev" "$work/exfat" >/dev/null 2>&1 || { echo "mount.exfat-fuse failed"; return 1; }
  root="$work/exfat"
  image="$dev"
}
mount_again_exfat() { timeout 30 mount.exfat-fuse -o umask=022 "$image" "$work/exfat" >/dev/null 2>&1; }

mount_ntfs() {
  have mkntfs && have ntfs-3g || { echo "needs ntfs-3g"; return 1; }
  truncate -s 96M "$work/ntfs.img" && mkntfs -F -f -q "$work/ntfs.img" >/dev/null 2>&1 ||
    { echo "mkntfs failed"; return 1; }
  mkdir -p "$work/ntfs"
  mounts=("$work/ntfs" "${mounts[@]}")
  # (umask=022: as for exFAT.)
  timeout 30 ntfs-3g -o umask=022 "$work/ntfs.img" "$work/ntfs" >/dev/null 2>&1 || { echo "ntfs-3g failed"; return 1; }
  root="$work/ntfs"
  image="$work/ntfs.img"
}
mount_again_ntfs() { timeout 30 ntfs-3g -o umask=022 "$image" "$work/ntfs" >/dev/null 2>&1; }

mount_sftp() {
  have /usr/sbin/sshd && have sshfs && have ssh-keygen || { echo "needs openssh-server and sshfs"; return 1; }
  local d="$work/sshd" port
  mkdir -p "$d" "$work/sftp-server" "$work/sftp"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host" && ssh-keygen -q -t ed25519 -N '' -f "$d/user" ||
    { echo "ssh-keygen failed"; return 1; }
  cp "$d/user.pub" "$d/authorized_keys"
  port=$(spare_port) || { echo "no spare port"; return 1; }
  cat > "$d/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $d/host
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
EOF
  # sshd's privilege separation folder, as its package's service makes it.
  if [ ! -d /run/sshd ]; then mkdir -p /run/sshd && chmod 755 /run/sshd && made_run_sshd=1; fi
  setsid /usr/sbin/sshd -D -e -f "$d/sshd_config" 2> "$d/sshd.log" &
  pids=($! "${pids[@]}")
  until_true 20 grep -q "Server listening" "$d/sshd.log" || { echo "sshd did not start: $(tail -n 2 "$d/sshd.log")"; return 1; }
  mounts=("$work/sftp" "${mounts[@]}")
  # sshfs as a user mounts it: its attribute and folder caches on.
  setsid sshfs -f -p "$port" "root@127.0.0.1:$work/sftp-server" "$work/sftp" \
    -o IdentityFile="$d/user",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
    -o BatchMode=yes,ConnectTimeout=10,LogLevel=ERROR 2> "$d/sshfs.log" &
  pids=($! "${pids[@]}")
  until_true 30 mountpoint -q "$work/sftp" || { echo "sshfs did not mount: $(tail -n 2 "$d/sshfs.log")"; return 1; }
  # And as it must be mounted for a checker on the server: sizes not kept
  # in sshfs's cache for many seconds.
  mkdir -p "$work/sftp-uncached"
  mounts=("$work/sftp-uncached" "${mounts[@]}")
  setsid sshfs -f -p "$port" "root@127.0.0.1:$work/sftp-server" "$work/sftp-uncached" \
    -o IdentityFile="$d/user",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
    -o BatchMode=yes,ConnectTimeout=10,LogLevel=ERROR,dir_cache=no 2>> "$d/sshfs.log" &
  pids=($! "${pids[@]}")
  until_true 30 mountpoint -q "$work/sftp-uncached" || { echo "sshfs did not mount: $(tail -n 2 "$d/sshfs.log")"; return 1; }
  root="$work/sftp"
  uncached_root="$work/sftp-uncached"
  server_root="$work/sftp-server"
}

mount_smb() {
  have smbd && have smbnetfs || { echo "needs samba and smbnetfs"; return 1; }
  local d="$work/samba" port
  mkdir -p "$d"/{private,lock,state,cache,pid,ncalrpc,log,home/.smb} "$work/smb-server" "$work/smb"
  port=$(spare_port) || { echo "no spare port"; return 1; }
  cat > "$d/smb.conf" <<EOF
[global]
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  server role = standalone server
  server min protocol = SMB2
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  ncalrpc dir = $d/ncalrpc
  log file = $d/log/smbd.log
  passdb backend = tdbsam:$d/private/passdb.tdb
  map to guest = Bad User
  guest account = root
  load printers = no
  disable spoolss = yes
[lists]
  path = $work/smb-server
  read only = no
  guest ok = yes
  force user = root
EOF
  setsid smbd -F --no-process-group -s "$d/smb.conf" > "$d/smbd.out" 2>&1 &
  pids=($! "${pids[@]}")
  smb_up() { timeout 10 smbclient -p "$port" -N //127.0.0.1/lists -c ls; }
  until_true 30 smb_up || { echo "smbd did not answer: $(tail -n 2 "$d/smbd.out")"; return 1; }
  # smbnetfs's own configuration, and libsmbclient's beside it.
  printf '[global]\n  client min protocol = SMB2\n' > "$d/home/.smb/smb.conf"
  printf 'auth "guest" ""\nsmb_query_browsers false\n' > "$d/home/.smb/smbnetfs.conf"
  chmod 600 "$d/home/.smb/smb.conf" "$d/home/.smb/smbnetfs.conf"
  mounts=("$work/smb" "${mounts[@]}")
  HOME="$d/home" setsid smbnetfs "$work/smb" -f \
    -o config="$d/home/.smb/smbnetfs.conf",log_file="$d/smbnetfs.log",neg_cache_timeout=100 > "$d/smbnetfs.out" 2>&1 &
  pids=($! "${pids[@]}")
  until_true 30 mountpoint -q "$work/smb" || { echo "smbnetfs did not mount: $(tail -n 2 "$d/smbnetfs.out")"; return 1; }
  # The share is reached as HOST:PORT/SHARE.
  until_true 30 test -d "$work/smb/127.0.0.1:$port/lists" || { echo "the share does not show in smbnetfs"; return 1; }
  root="$work/smb/127.0.0.1:$port/lists"
  # smbnetfs refuses to rename a file that is open (EBUSY), and Sorvane
  # archives the list it took while it holds it open.
  sorter_refused=1
  server_root="$work/smb-server"
}

# ---------------------------------------------------------------- run
# run_kind KIND SEED: mounts the kind and runs its cases, one line each.
run_kind() {
  local kind=$1
  seed=$2
  root= server_root= uncached_root= image= sorter_refused=
  if ! "mount_$kind" > "$work/why"; then
    echo "skipped: $kind: $(cat "$work/why")"
    return
  fi
  echo "$kind: $(findmnt -n -o FSTYPE -T "$root")"
  if [ -n "$sorter_refused" ]; then
    # Sorvane cannot sort here (sorter_refused): what holds is that it
    # loses nothing, and that Mellick works.
    check "$kind" "Sorvane refused a rename, nothing lost" sorter_refused "$root"
    check "$kind" "Mellick alone" mellick_alone "$root"
    have strace && check "$kind" "kill sweep Mellick" kill_sweep "$root" Mellick
    return
  fi
  for layout in markers mixed lines taken large bigblock; do
    check "$kind" "scenario $layout" scenario "$root" "$layout"
  done
  check "$kind" "idle chain" idle "$root"
  check "$kind" "failed run" failed_run "$root"
  if have strace; then
    check "$kind" "kill sweep Sorvane" kill_sweep "$root" Sorvane
    check "$kind" "kill sweep Mellick" kill_sweep "$root" Mellick
  fi
  check "$kind" "checker writing through the mount" checker_writing "$root" "$root" writer-local
  if [ -n "$server_root" ]; then
    check "$kind" "checker writing on the server" checker_writing "$root" "$server_root" writer-server
    check "$kind" "checker on the server renaming its lists into place" checker_renaming "$root" "$server_root"
  fi
  if [ -n "$uncached_root" ]; then
    check "$kind" "checker writing on the server for 10 s, mounted with dir_cache=no" \
      checker_writing "$uncached_root" "$server_root" writer-server-long 40
  fi
  if [ -n "$image" ] && have strace; then
    check "$kind" "Mellick killed after its cut, the image mounted again" \
      killed_then_remounted "$root" "$kind"
  fi
  if [ -n "$image" ]; then
    # The image's own check, once its file system is unmounted.
    timeout 30 umount "${mounts[0]}" || echo "real_fs_test: could not unmount ${mounts[0]}" >&2
    until_true 20 eval '! mountpoint -q "${mounts[0]}"'
    check "$kind" "fsck after the runs" fsck_clean "$kind" "$image"
  fi
}

# The local results first, and the folder a sorter run leaves Mellick.
for layout in markers mixed lines taken large bigblock; do make_reference "$layout"; done
mkdir -p "$top/local/for-mellick"
install_programs "$top/local/for-mellick"
lay_mixed "$top/local/for-mellick"
# The sorter alone: the deduplicator it starts changes nothing.
printf '#!/bin/sh\nexit 0\n' > "$top/local/for-mellick/Mellick"
"$top/local/for-mellick/Sorvane" 2>/dev/null || { echo "real_fs_test: the local Sorvane failed" >&2; exit 1; }
cp "$mellick" "$top/local/for-mellick/Mellick"

have strace || echo "real_fs_test: no strace: kill sweeps skipped"
# The kinds run side by side (their runs mostly wait), each in a subshell
# that undoes what it set up when it ends, however it ends.
kind_pids=()
stop_kinds() {
  local p
  for p in "${kind_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${kind_pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$top"
}
trap stop_kinds EXIT
trap 'exit 1' INT TERM HUP PIPE
seed=0
for kind in $kinds; do
  seed=$((seed + 1))
  (
    work="$top/$kind"
    mkdir -p "$work"
    trap cleanup_kind EXIT
    trap 'exit 1' INT TERM HUP PIPE
    run_kind "$kind" "$seed"
  ) > "$top/$kind.out" 2>&1 &
  kind_pids+=($!)
done
for p in "${kind_pids[@]}"; do wait "$p"; done
kind_pids=()
for kind in $kinds; do cat "$top/$kind.out"; done
passes=$(cat "$top"/*.out | grep -c '^ok: ')
failures=$(cat "$top"/*.out | grep -c '^FAIL: ')
echo "real_fs_test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
