#!/bin/sh
# Black-box fault sweep with the real system calls: every call of each
# kind that a sorter run and a Mellick pass make is failed in turn
# (strace's fault injection), below the programs' own platform layer.
#
#   tests/strace_sweep.sh SORVANE MELLICK WORK_DIR
#
# First the chain on a file system that refuses rename flags. After each
# disturbed run: a run that exits 0 left exactly the files of an
# undisturbed chain; a failed one printed one line on stderr; and the
# unhindered chain that follows leaves exactly the undisturbed result, the
# incoming list archived once, and nothing else in the folder.
set -eu
sorvane=$1
mellick=$2
work=$3
command -v strace >/dev/null || { echo "strace_sweep: strace is missing" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"

fail() { echo "strace_sweep: $*" >&2; exit 1; }

# A folder before the run: a list that needs sorting, lists with repeats,
# one missing, one clean list with an earlier block after it.
lay() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "$sorvane" "$1/Sorvane"
  cp "$mellick" "$1/Mellick"
  printf 'h1~*\r\nb1\r\nB1\r\ni1*\r\nd1x\r\nk~~1\r\nk~~1\r\n### c\r\n' > "$1/CProxies.txt"
  printf 'old h\r\nh1\r\n' > "$1/HTTP.txt"
  printf 'old b' > "$1/BattleNet.txt"
  i=0
  : > "$1/Denied_Socks.txt"
  while [ $i -lt 200 ]; do printf 'd.%d:80\r\n' $i >> "$1/Denied_Socks.txt"; i=$((i + 1)); done
  printf '\r\nd.7:80\r\nnew:1\r\n\r\n' >> "$1/Denied_Socks.txt"
}

# The category files and the archive copies' bytes, as one text.
snapshot() {
  for f in HTTP.txt BattleNet.txt IPBanned.txt Denied_Socks.txt CProxies.txt; do
    if [ -e "$1/$f" ]; then printf '%s:' "$f"; od -An -c "$1/$f" | tr -d ' \n'; echo; fi
  done
  if [ -d "$1/Old_CProxies" ]; then
    for f in "$1"/Old_CProxies/*; do
      [ -e "$f" ] || continue
      printf 'archive:'; od -An -c "$f" | tr -d ' \n'; echo
    done
  fi
  (cd "$1" && ls -A | grep -v -x -e Sorvane -e Mellick -e Old_CProxies \
    -e HTTP.txt -e BattleNet.txt -e IPBanned.txt -e Denied_Socks.txt -e CProxies.txt \
    | sed 's/^/stray:/') || true
}

# The chain as a user runs it, waiting for the Mellick it starts.
chain() {
  "$1/Sorvane" 2> "$work/chain.err" || fail "unhindered chain failed: $(cat "$work/chain.err")"
  while pgrep -f "^$1/Mellick" >/dev/null 2>&1; do sleep 0.01; done
  "$1/Mellick" 2>> "$work/chain.err" || fail "unhindered Mellick failed: $(cat "$work/chain.err")"
}

reference="$work/reference"
lay "$reference"
chain "$reference"
expected=$(snapshot "$reference")

# A file system that cannot rename without replacing (NFS, SMB, FUSE):
# every renameat2 answered EINVAL, in Sorvane and the Mellick it starts, and
# in a Mellick run of its own; the chain still gives exactly the result.
folder="$work/folder"
lay "$folder"
strace -f -o "$work/trace" -e trace=renameat2 -e inject=renameat2:error=EINVAL \
  "$folder/Sorvane" 2> "$work/err" || fail "Sorvane without rename flags: $(cat "$work/err")"
grep -q INJECTED "$work/trace" || fail "Sorvane made no renameat2 call to refuse"
while pgrep -f "^$folder/Mellick" >/dev/null 2>&1; do sleep 0.01; done
strace -f -o "$work/trace" -e trace=renameat2 -e inject=renameat2:error=EINVAL \
  "$folder/Mellick" 2>> "$work/err" || fail "Mellick without rename flags: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "without rename flags: $(cat "$work/err")"
[ "$(snapshot "$folder")" = "$expected" ] || fail "without rename flags the chain differs"

# wrote_nothing TRACE...: in these traces, a write to a file (not to a
# standard stream) was answered 0.
wrote_nothing() {
  grep -Eq '^([0-9]+ +)?write\(([3-9]|[1-9][0-9]+),.*\) += 0 \(INJECTED\)$' "$@"
}

# Besides the calls that fail, "write=0": the writes from the Nth on take
# none of their bytes, as a FUSE file system in direct_io mode reports
# that its server wrote nothing (a full store, say). Twenty of them do, as
# from a file system that goes on refusing: a run fails at the first, where
# one that asked again would ask for ever (here its bytes go in at the
# twenty-first).
calls="openat read pread64 write write=0 sync_file_range fstat newfstatat fsync fdatasync ftruncate rename renameat2 unlink mkdir close fcntl getrandom"
runs=0
for program in Sorvane Mellick; do
  for call in $calls; do
    n=1
    while :; do
      folder="$work/folder"
      lay "$folder"
      # Mellick stands aside while a sorter run goes on, which for the
      # Mellick sweep is the undisturbed one that prepares its folder; a
      # stand-in that does nothing takes its place (a sorter that cannot
      # start its Mellick fails).
      mv "$folder/Mellick" "$folder/Mellick.aside"
      printf '#!/bin/sh\n' > "$folder/Mellick"
      chmod 755 "$folder/Mellick"
      if [ $program = Mellick ]; then
        "$folder/Sorvane" 2>/dev/null || fail "preparing the Mellick sweep failed"
        mv -f "$folder/Mellick.aside" "$folder/Mellick"
      fi
      status=0
      inject=$call:error=EIO:when=$n
      [ $call != write=0 ] || inject=write:retval=0:when=$n..$((n + 19))
      traced=${inject%%:*}
      # strace answers a close without making it, which Linux never does:
      # the file stays open. One that held a lease then makes the run wait
      # for itself as for another program that holds the list, minutes
      # long; the lease calls are traced too, to tell that case.
      [ $call != close ] || traced=close,fcntl
      timeout 8 strace -o "$work/trace" -e trace=$traced -e inject=$inject \
        "$folder/$program" 2> "$work/err" || status=$?
      if [ $program = Sorvane ]; then mv -f "$folder/Mellick.aside" "$folder/Mellick"; fi
      grep -q INJECTED "$work/trace" || break
      runs=$((runs + 1))
      if [ $status -eq 124 ]; then
        kept=$(sed -n 's/^close(\([0-9]*\)).*INJECTED.*/\1/p' "$work/trace")
        grep -q "^fcntl($kept, F_SETLEASE, F_WRLCK) *= 0$" "$work/trace" ||
          fail "$program, $call #$n: the run did not end"
        pkill -f "^$folder/" || true
        n=$((n + 1))
        continue
      fi
      if [ $status -eq 0 ] && wrote_nothing "$work/trace"; then
        fail "$program, $call #$n: a write that wrote nothing did not stop the run"
      fi
      lines=$(wc -l < "$work/err")
      if [ $status -ne 0 ] && [ "$lines" -ne 1 ]; then
        fail "$program, $call #$n: exit $status with $lines lines on stderr"
      fi
      if [ $status -eq 0 ] && [ -n "$(snapshot "$folder" | grep stray)" ]; then
        fail "$program, $call #$n: success left $(snapshot "$folder" | grep stray)"
      fi
      chain "$folder"
      got=$(snapshot "$folder")
      [ "$got" = "$expected" ] || fail "$program, $call #$n (exit $status: $(cat "$work/err")): the chain after it differs"
      n=$((n + 1))
    done
  done
done
# A pass whose tail record keeps an old end of over a megabyte writes that
# end past the page cache where the file system allows it. Each write,
# fcntl and lseek of such a pass (on all its threads) fails in turn, with
# EIO and with EINVAL (as from a file system that takes the flag for
# uncached writes but not the writes, or not the flag): the pass either
# fails with one line or leaves exactly the result, and the next pass
# always leaves it.
big="$work/big-list"
{ seq 1 120000 | sed 's/.*/10.0.&:8080\r/'; seq 1 1000 | sed 's/.*/10.0.&:8080\r/'
  seq 1 100000 | sed 's/.*/n.&:1080\r/'; } > "$big"
lay_big() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "$mellick" "$1/Mellick"
  cp "$big" "$1/Denied_Socks.txt"
}
big_result() {
  (cd "$1" && ls -A && cksum < Denied_Socks.txt)
}
lay_big "$reference"
"$reference/Mellick" 2> "$work/err" || fail "Mellick on the large list failed: $(cat "$work/err")"
big_expected=$(big_result "$reference")
lay_big "$reference"
strace -f -o "$work/trace" -e trace=fcntl "$reference/Mellick" 2> "$work/err" ||
  fail "Mellick on the large list failed: $(cat "$work/err")"
grep -q O_DIRECT "$work/trace" || fail "the pass on the large list asked for no uncached writes"
# next_pass_right WHAT: an undisturbed pass after WHAT leaves the result.
next_pass_right() {
  "$folder/Mellick" 2> "$work/err" || fail "Mellick after $1 failed: $(cat "$work/err")"
  [ "$(big_result "$folder")" = "$big_expected" ] ||
    fail "Mellick on the large list, $1: the pass after it differs"
}
for call in write fcntl lseek; do
  for error in EIO EINVAL; do
    n=1
    while :; do
      folder="$work/folder"
      lay_big "$folder"
      status=0
      strace -f -o "$work/trace" -e trace=$call -e inject=$call:error=$error:when=$n \
        "$folder/Mellick" 2> "$work/err" || status=$?
      grep -q INJECTED "$work/trace" || break
      runs=$((runs + 1))
      lines=$(wc -l < "$work/err")
      # Each thread's Nth call fails: the main thread's may be the one that
      # writes the failure's line.
      if grep -q '^[0-9]* *write(2,.*INJECTED' "$work/trace"; then lines=1; fi
      if [ $status -ne 0 ] && [ "$lines" -ne 1 ]; then
        fail "Mellick on the large list, $call #$n $error: exit $status with $lines lines on stderr"
      fi
      if [ $status -eq 0 ] && [ "$(big_result "$folder")" != "$big_expected" ]; then
        fail "Mellick on the large list, $call #$n $error: success left another result"
      fi
      next_pass_right "$call #$n $error"
      n=$((n + 1))
    done
  done
done
# And each thread's writes from the Nth on answered 0, twenty of them, the
# uncached ones among them: the pass fails at the first. Each thread is
# traced to a file of its own, where no call is cut in two by another's.
n=1
while :; do
  folder="$work/folder"
  lay_big "$folder"
  rm -f "$work"/zero.*
  status=0
  strace -ff -o "$work/zero" -e trace=write -e inject=write:retval=0:when=$n..$((n + 19)) \
    "$folder/Mellick" 2> "$work/err" || status=$?
  grep -q INJECTED "$work"/zero.* || break
  runs=$((runs + 1))
  if [ $status -eq 0 ] && wrote_nothing "$work"/zero.*; then
    fail "Mellick on the large list, write #$n: a write that wrote nothing did not stop the pass"
  fi
  lines=$(wc -l < "$work/err")
  if [ $status -ne 0 ] && [ "$lines" -ne 1 ]; then
    fail "Mellick on the large list, write #$n answered 0: exit $status with $lines lines on stderr"
  fi
  next_pass_right "write #$n answered 0"
  n=$((n + 1))
done
# And killed at each of those calls: the next pass puts the list right.
for call in write fcntl lseek; do
  n=1
  while :; do
    folder="$work/folder"
    lay_big "$folder"
    status=0
    strace -f -o "$work/trace" -e trace=$call -e inject=$call:signal=KILL:when=$n \
      "$folder/Mellick" 2> "$work/err" || status=$?
    # A pass with fewer such calls ran undisturbed.
    [ $status -ne 0 ] || break
    runs=$((runs + 1))
    next_pass_right "killed at $call #$n"
    n=$((n + 1))
  done
done

rm -rf "$work"
echo "strace sweep: $runs disturbed runs, each followed by a complete chain"
