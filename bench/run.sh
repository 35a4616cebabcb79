#!/usr/bin/env bash
# Side-by-side benchmark of Mellick and of the whole chain against the I/O
# floor of their job and against the tools a user would reach for instead.
#
#   bench/run.sh [BIN_DIR [SIZE...]]
#
# BIN_DIR holds the built Sorvane, Mellick and io_floor (default:
# build/bin). Each SIZE is a number of lines, plain or with k or M
# (2000, 100k, 10M), or a set: `small` (100k 1M 3M, the default), `large`
# (10M 50M) or `all` (both). STEADY sets the sizes of the steady-state case
# (default: 300000 3000000, or the first SIZE when sizes are given).
# PAIRS sets the number of timed rounds after the warm-up (default 5; 3
# above REFERENCES_UP_TO). REFERENCES_UP_TO (default 3000000 lines) is the
# largest size at which the awk scripts run: above it they would take
# minutes a run, and only the floor and sort -uf stand beside Mellick.
# Needs bash, mawk, GNU time and GNU sort. Scratch files go to a fresh
# folder under ${TMPDIR:-/tmp} (about 8 GB at 50M lines), removed at the
# end; each size's lists are removed once it is done.
#
# For each size it generates a category file, a list of 55% distinct
# ip:port entries without case variants and an incoming list
# (bench/generate.awk), then, taking turns A B C ... after a warm-up:
# - Mellick on the category file against the I/O floor of its job
#   (io_floor: read the file once, write the rewrite's bytes once to a new
#   file, flush it, rename it over the file, flush the folder), the same
#   floor without the two flushes, `LC_ALL=C sort -uf` (a reference for
#   speed only: it neither keeps the order nor the "~~" repeats, so only
#   its output's size is checked) and a mawk one-liner doing the same
#   deduplication, which must leave the same bytes;
# - Mellick on the ip:port list against the mawk one-liner;
# - Sorvane plus the Mellick it starts, until both have ended, against
#   bench/sorter_part.awk (the sorter's part only) on the incoming list,
#   starting from a folder without category files, and checks that both
#   leave the same category files.
# It prints the medians, their ratios, the cost per line, the processors
# Mellick kept busy (its user plus system time over its elapsed time, as
# GNU time tells them), and the peak resident memory of a Mellick pass
# against the size of the file it rewrote, and of Sorvane against the
# incoming list, then two summary tables.
#
# The steady state: for each STEADY size, four clean category files of that
# many entries each. The chain with a 1,000-line incoming list, and the
# chain with none (the idle case), each against the I/O floor: io_floor
# reading the four files once and writing each once, flushed. The idle
# case checks that the files keep their bytes.
#
# The catch-up case (a checker's catch-up day, a big first import): CATCHUP
# sets the incoming list's lines and the entries of each of the four clean
# category files it goes into (default: "5000000 2000000", or the first
# SIZE and two fifths of it when sizes are given; CATCHUP=0 leaves the case
# out). The chain against its floor: io_floor reading the incoming
# list once and each category file once, and writing each once as the chain
# leaves it, flushed. Both on every processor and on two (taskset -c 0,1),
# with Sorvane's peak resident memory against the incoming list.
#
# It fails only when outputs differ (or sort's is of an implausible size).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/bin}" && pwd)
[ $# -gt 0 ] && shift

# Lines from a SIZE argument: 2000, 100k, 10M.
lines_of() {
  case $1 in
    *[kK]) echo $(( ${1%[kK]} * 1000 )) ;;
    *M) echo $(( ${1%M} * 1000000 )) ;;
    *[!0-9]* | '') echo "bench: not a size: $1" >&2; exit 2 ;;
    *) echo "$1" ;;
  esac
}
small_sizes=(100000 1000000 3000000)
large_sizes=(10000000 50000000)
sizes=()
for arg in "$@"; do
  case $arg in
    small) sizes+=("${small_sizes[@]}") ;;
    large) sizes+=("${large_sizes[@]}") ;;
    all) sizes+=("${small_sizes[@]}" "${large_sizes[@]}") ;;
    *) sizes+=("$(lines_of "$arg")") ;;
  esac
done
if [ $# -gt 0 ]; then
  read -r -a steady_sizes <<<"${STEADY:-${sizes[0]}}"
else
  sizes=("${small_sizes[@]}")
  read -r -a steady_sizes <<<"${STEADY:-300000 3000000}"
fi
references_up_to=${REFERENCES_UP_TO:-3000000}
if [ $# -gt 0 ]; then
  read -r -a catchup <<<"${CATCHUP:-${sizes[0]} $(( sizes[0] * 2 / 5 ))}"
else
  read -r -a catchup <<<"${CATCHUP:-5000000 2000000}"
fi
for tool in mawk sort /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done

[ -x "$bin/io_floor" ] || { echo "bench: $bin/io_floor is missing" >&2; exit 2; }
echo "$(nproc) processors usable; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo

work=$(mktemp -d "${TMPDIR:-/tmp}/nolvaro-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The deduplication a user would script: empty lines dropped, the first of
# lines equal when case is ignored kept, "~~" lines always kept, one empty
# line at the end.
dedup_awk='BEGIN { RS = "\r\n"; ORS = "\r\n" }
$0 == "" { next }
/~~/ { print; next }
{ k = tolower($0) }
!(k in seen) { seen[k]; print }
END { print "" }'

categories=(HTTP.txt BattleNet.txt IPBanned.txt Denied_Socks.txt)

# start_clock and stop_clock leave the microseconds between them in `elapsed`.
elapsed=0
start_clock() { t0=${EPOCHREALTIME/./}; }
stop_clock() { elapsed=$(( ${EPOCHREALTIME/./} - t0 )); }

median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
ratio2() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
per_line() { awk -v us="$1" -v n="$2" 'BEGIN { printf "%.0f", us * 1000 / n }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

# --- Mellick against the floor and the references ---------------------------

mellick_dir=$work/mellick
mawk_dir=$work/mawk
floor_dir=$work/floor
sort_dir=$work/sort
mkdir -p "$mellick_dir" "$mawk_dir" "$floor_dir" "$sort_dir"
cp "$bin/Mellick" "$mellick_dir/"

# Each timed Mellick run also leaves, in `mellick_busy`, its user plus
# system time over its elapsed time (in hundredths), as GNU time has them.
mellick_busy=()
prepare_mellick() { cp "$1" "$mellick_dir/HTTP.txt"; sync; }
run_mellick() {
  local real user sys
  start_clock
  /usr/bin/time -o "$work/mellick.time" -f "%e %U %S" "$mellick_dir/Mellick"
  stop_clock
  read -r real user sys <"$work/mellick.time"
  # GNU time counts in hundredths of a second: a shorter run tells nothing.
  [ "$real" = 0.00 ] || mellick_busy+=("$(awk -v r="$real" -v u="$user" -v s="$sys" \
                                           'BEGIN { printf "%d", (u + s) * 100 / r }')")
}
prepare_mawk() { cp "$1" "$mawk_dir/HTTP.txt"; sync; }
run_mawk() {
  start_clock
  mawk "$dedup_awk" "$mawk_dir/HTTP.txt" >"$mawk_dir/HTTP.txt.new"
  mv "$mawk_dir/HTTP.txt.new" "$mawk_dir/HTTP.txt"
  stop_clock
}
prepare_sort() { cp "$1" "$sort_dir/HTTP.txt"; sync; }
run_sort() {
  start_clock
  sort -uf -o "$sort_dir/HTTP.txt.new" "$sort_dir/HTTP.txt"
  mv "$sort_dir/HTTP.txt.new" "$sort_dir/HTTP.txt"
  stop_clock
}
# The floor writes as many bytes as Mellick's rewrite has (`result_bytes`).
result_bytes=0
prepare_floor() { cp "$1" "$floor_dir/HTTP.txt"; sync; }
run_floor() {
  start_clock
  "$bin/io_floor" --keep="$result_bytes" "$floor_dir/HTTP.txt"
  stop_clock
}
prepare_unflushed_floor() { prepare_floor "$1"; }
run_unflushed_floor() {
  start_clock
  "$bin/io_floor" --no-flush --keep="$result_bytes" "$floor_dir/HTTP.txt"
  stop_clock
}

# --- The chain against the awk script of the sorter's part -----------------

chain_dir=$work/chain
awk_dir=$work/sorter-awk
mkdir -p "$chain_dir" "$awk_dir"
cp "$bin/Sorvane" "$bin/Mellick" "$chain_dir/"

reset_folder() {
  local dir=$1
  (cd "$dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
  cp "$2" "$dir/CProxies.txt"
  sync
}

# Sorvane starts Mellick without waiting for it; by the time Sorvane has
# ended, Mellick has been started (the start returns once the new program
# runs). Wait until no process runs this folder's Mellick any more; one
# that has ended but not yet been reaped shows as a zombie.
wait_for_folder_mellick() {
  local proc pid stat dir=${1:-$chain_dir}
  for proc in /proc/[0-9]*; do
    [[ $proc/exe -ef $dir/Mellick ]] || continue
    pid=${proc#/proc/}
    while read -r stat 2>/dev/null <"/proc/$pid/stat"; do
      stat=${stat#*) }
      [ "${stat%% *}" = Z ] && break
      sleep 0.001
    done
  done
}

prepare_chain() { reset_folder "$chain_dir" "$1"; }
run_chain() {
  start_clock
  "$chain_dir/Sorvane"
  wait_for_folder_mellick
  stop_clock
}
prepare_sorter_awk() { reset_folder "$awk_dir" "$1"; }
run_sorter_awk() {
  cd "$awk_dir"
  start_clock
  mawk -f "$here/sorter_part.awk" CProxies.txt
  stop_clock
  cd - >/dev/null
}

# take_turns INPUT NAME...: runs each NAME once to warm up, then `pairs`
# rounds of all of them in turn, and sets median_NAME (microseconds).
take_turns() {
  local input=$1 name i
  shift
  local -A times=()
  for name in "$@"; do "prepare_$name" "$input"; "run_$name"; done
  mellick_busy=()
  for ((i = 0; i < pairs; i++)); do
    for name in "$@"; do
      "prepare_$name" "$input"; "run_$name"; times[$name]+=" $elapsed"
    done
  done
  for name in "$@"; do
    # shellcheck disable=SC2086
    printf -v "median_$name" '%s' "$(median ${times[$name]})"
  done
}
# Alternates A and B as take_turns does; sets a_median and b_median.
alternate() {
  take_turns "$3" "$1" "$2"
  local a="median_$1" b="median_$2"
  a_median=${!a} b_median=${!b}
}

same_outputs=yes
floor_table=()
table=()
for lines in "${sizes[@]}"; do
  pairs=${PAIRS:-$( [ "$lines" -gt "$references_up_to" ] && echo 3 || echo 5 )}
  references=$( [ "$lines" -le "$references_up_to" ] && echo yes || echo no )
  category_file=$work/category-$lines.txt
  plain_file=$work/plain-$lines.txt
  incoming_file=$work/incoming-$lines.txt
  mawk -v lines="$lines" -v kind=category -f "$here/generate.awk" >"$category_file"
  [ "$references" = no ] ||
    mawk -v lines="$lines" -v kind=plain -f "$here/generate.awk" >"$plain_file"
  mawk -v lines="$lines" -v kind=incoming -f "$here/generate.awk" >"$incoming_file"
  file_bytes=$(wc -c <"$category_file")
  incoming_bytes=$(wc -c <"$incoming_file")
  echo "== $lines lines (category file $(mb "$file_bytes") MB," \
       "incoming list $(mb "$incoming_bytes") MB) =="

  # One pass alone: its peak memory, and the size of the rewrite for the
  # floor.
  prepare_mellick "$category_file"
  rss_kb=$( { /usr/bin/time -f %M "$mellick_dir/Mellick"; } 2>&1 )
  rss_ratio=$(awk -v kb="$rss_kb" -v b="$file_bytes" 'BEGIN { printf "%.2f", kb * 1024 / b }')
  result_bytes=$(wc -c <"$mellick_dir/HTTP.txt")
  echo "Mellick    peak resident memory $(mb $((rss_kb * 1024))) MB over a" \
       "$(mb "$file_bytes") MB file: ${rss_ratio}x its size"

  turns=(mellick floor unflushed_floor sort)
  [ "$references" = no ] || turns+=(mawk)
  take_turns "$category_file" "${turns[@]}"
  mellick_us=$median_mellick floor_us=$median_floor unflushed_us=$median_unflushed_floor
  sort_us=$median_sort
  busy=-
  [ ${#mellick_busy[@]} -eq 0 ] ||
    busy=$(awk -v b="$(median "${mellick_busy[@]}")" 'BEGIN { printf "%.1f", b / 100 }')
  echo "Mellick    category file: $(ms "$mellick_us") ms ($(per_line "$mellick_us" "$lines") ns/line)," \
       "$busy processors busy"
  echo "I/O floor  $(ms "$floor_us") ms flushed: Mellick $(ratio2 "$mellick_us" "$floor_us")x;" \
       "$(ms "$unflushed_us") ms without the flushes: Mellick $(ratio2 "$mellick_us" "$unflushed_us")x"
  sort_bytes=$(wc -c <"$sort_dir/HTTP.txt")
  if awk -v s="$sort_bytes" -v m="$result_bytes" 'BEGIN { exit !(s >= 0.9 * m && s <= 1.1 * m) }'; then
    sort_check="output of plausible size"
  else
    sort_check="OUTPUT OF IMPLAUSIBLE SIZE ($sort_bytes bytes against $result_bytes)"
    same_outputs=no
  fi
  echo "sort -uf   $(ms "$sort_us") ms: Mellick $(ratio "$sort_us" "$mellick_us")x faster," \
       "$sort_check (sort keeps neither the order nor the \"~~\" repeats)"
  floor_table+=("| $lines | $(mb "$file_bytes") | $(ms "$mellick_us") | $busy |\
 $(ms "$floor_us") | $(ratio2 "$mellick_us" "$floor_us")x |\
 $(ms "$unflushed_us") | $(ratio2 "$mellick_us" "$unflushed_us")x | ${rss_ratio}x |")

  mawk_us=0 plain_mellick_us=0 plain_mawk_us=0 sorter_awk_us=0
  if [ "$references" = yes ]; then
    mawk_us=$median_mawk
    check="identical bytes"
    cmp -s "$mellick_dir/HTTP.txt" "$mawk_dir/HTTP.txt" || { check="OUTPUTS DIFFER"; same_outputs=no; }
    echo "mawk       one-liner $(ms "$mawk_us") ms: Mellick $(ratio "$mawk_us" "$mellick_us")x faster, $check"
    alternate mellick mawk "$plain_file"
    plain_mellick_us=$a_median plain_mawk_us=$b_median
    check="identical bytes"
    cmp -s "$mellick_dir/HTTP.txt" "$mawk_dir/HTTP.txt" || { check="OUTPUTS DIFFER"; same_outputs=no; }
    echo "Mellick    ip:port list: $(ms "$plain_mellick_us") ms, mawk one-liner" \
         "$(ms "$plain_mawk_us") ms: $(ratio "$plain_mawk_us" "$plain_mellick_us")x faster, $check"
  fi

  # Sorvane alone (the Mellick it starts is a process of its own).
  prepare_chain "$incoming_file"
  sorter_rss_kb=$( { /usr/bin/time -f %M "$chain_dir/Sorvane"; } 2>&1 )
  wait_for_folder_mellick
  sorter_rss_ratio=$(awk -v kb="$sorter_rss_kb" -v b="$incoming_bytes" \
                       'BEGIN { printf "%.2f", kb * 1024 / b }')
  echo "Sorvane    peak resident memory $(mb $((sorter_rss_kb * 1024))) MB over a" \
       "$(mb "$incoming_bytes") MB incoming list: ${sorter_rss_ratio}x its size"

  if [ "$references" = yes ]; then
    alternate chain sorter_awk "$incoming_file"
    chain_us=$a_median sorter_awk_us=$b_median
  else
    take_turns "$incoming_file" chain
    chain_us=$median_chain
  fi
  chain_check="identical category files"
  if [ "$references" = yes ]; then
    for f in "${categories[@]}"; do
      cmp -s "$chain_dir/$f" "$awk_dir/$f" || { chain_check="CATEGORY FILES DIFFER ($f)"; same_outputs=no; }
    done
  else
    chain_check="not compared at this size"
  fi
  archived=("$chain_dir"/Old_CProxies/*)
  if [ -e "$chain_dir/CProxies.txt" ] || [ ${#archived[@]} -ne 1 ] ||
     ! cmp -s "${archived[0]}" "$incoming_file"; then
    chain_check="$chain_check, INCOMING LIST NOT ARCHIVED"; same_outputs=no
  fi
  if [ "$references" = yes ]; then
    echo "Chain      $(ms "$chain_us") ms ($(per_line "$chain_us" "$lines") ns/line)," \
         "awk sorter part $(ms "$sorter_awk_us") ms: $(ratio "$sorter_awk_us" "$chain_us")x faster, $chain_check"
  else
    echo "Chain      $(ms "$chain_us") ms ($(per_line "$chain_us" "$lines") ns/line), $chain_check"
  fi
  echo

  ref() { if [ "$references" = yes ]; then ms "$1"; else echo -; fi; }
  ref_ratio() { if [ "$references" = yes ]; then echo "$(ratio "$1" "$2")x"; else echo -; fi; }
  table+=("| $lines | $(ms "$mellick_us") | $(ref "$mawk_us") | $(ref_ratio "$mawk_us" "$mellick_us") |\
 $(ms "$sort_us") | $(ratio "$sort_us" "$mellick_us")x |\
 $(ref "$plain_mellick_us") | $(ref "$plain_mawk_us") | $(ref_ratio "$plain_mawk_us" "$plain_mellick_us") |\
 $(ms "$chain_us") | $(ref "$sorter_awk_us") | $(ref_ratio "$sorter_awk_us" "$chain_us") |\
 $(per_line "$mellick_us" "$lines") / $(per_line "$chain_us" "$lines") | ${sorter_rss_ratio}x |")
  eval "mellick_ns_$lines=$(per_line "$mellick_us" "$lines")"
  eval "chain_ns_$lines=$(per_line "$chain_us" "$lines")"
  rm -f "$category_file" "$plain_file" "$incoming_file" "$mellick_dir/HTTP.txt" \
        "$mawk_dir/HTTP.txt" "$floor_dir/HTTP.txt" "$sort_dir/HTTP.txt"
  (cd "$chain_dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
  (cd "$awk_dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
done

# --- The steady state: four clean lists, a small incoming list or none ------

steady_dir=$work/steady
clean_dir=$work/clean
mkdir -p "$steady_dir" "$clean_dir"
cp "$bin/Sorvane" "$bin/Mellick" "$steady_dir/"
cp "$bin/Mellick" "$clean_dir/"

# Makes the four clean files of `lines` entries each in clean_dir: fresh
# entries, with the rare chance repeats taken out by Mellick itself.
make_clean_files() {
  local lines=$1 seed=7 f
  rm -f "$clean_dir"/*.txt
  for f in "${categories[@]}"; do
    mawk -v lines="$lines" -v kind=fresh -v seed=$((seed++)) -f "$here/generate.awk" >"$clean_dir/$f"
  done
  "$clean_dir/Mellick"
}

put_clean_files() {
  (cd "$steady_dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
  cp "${categories[@]/#/$clean_dir/}" "$steady_dir/"
}
prepare_steady() { put_clean_files; cp "$1" "$steady_dir/CProxies.txt"; sync; }
prepare_idle() { put_clean_files; sync; }
run_steady() {
  start_clock
  "$steady_dir/Sorvane"
  wait_for_folder_mellick "$steady_dir"
  stop_clock
}
run_idle() { run_steady; }
prepare_steady_floor() {
  rm -f "$floor_dir"/*
  cp "${categories[@]/#/$clean_dir/}" "$floor_dir/"
  sync
}
run_steady_floor() {
  start_clock
  "$bin/io_floor" "${categories[@]/#/$floor_dir/}"
  stop_clock
}
prepare_unflushed_steady_floor() { prepare_steady_floor; }
run_unflushed_steady_floor() {
  start_clock
  "$bin/io_floor" --no-flush "${categories[@]/#/$floor_dir/}"
  stop_clock
}

steady_table=()
steady_incoming=$work/incoming-steady.txt
mawk -v lines=1000 -v kind=incoming -v seed=99 -f "$here/generate.awk" >"$steady_incoming"
pairs=${PAIRS:-5}
for lines in "${steady_sizes[@]}"; do
  make_clean_files "$lines"
  total_bytes=$(cat "${categories[@]/#/$clean_dir/}" | wc -c)
  echo "== steady state: 4 clean files of $lines entries ($(mb "$total_bytes") MB) =="
  take_turns "$steady_incoming" steady steady_floor unflushed_steady_floor
  steady_us=$median_steady floor_us=$median_steady_floor unflushed_us=$median_unflushed_steady_floor
  echo "Chain, 1,000-line incoming list: $(ms "$steady_us") ms," \
       "I/O floor $(ms "$floor_us") ms: $(ratio2 "$steady_us" "$floor_us")x the floor;" \
       "$(ms "$unflushed_us") ms without the flushes: $(ratio2 "$steady_us" "$unflushed_us")x"
  alternate idle steady_floor ""
  idle_us=$a_median idle_floor_us=$b_median
  idle_check="files unchanged"
  for f in "${categories[@]}"; do
    cmp -s "$steady_dir/$f" "$clean_dir/$f" || { idle_check="FILES CHANGED ($f)"; same_outputs=no; }
  done
  echo "Chain, no incoming list: $(ms "$idle_us") ms," \
       "I/O floor $(ms "$idle_floor_us") ms: $(ratio2 "$idle_us" "$idle_floor_us")x the floor, $idle_check"
  echo
  steady_table+=("| 4 x $lines | $(mb "$total_bytes") | $(ms "$steady_us") | $(ms "$floor_us") |\
 $(ratio2 "$steady_us" "$floor_us")x | $(ms "$unflushed_us") | $(ratio2 "$steady_us" "$unflushed_us")x |\
 $(ms "$idle_us") | $(ratio2 "$idle_us" "$idle_floor_us")x |")
done

# --- The catch-up case: a large incoming list into four clean lists ----------

catchup_table=()
if [ "${catchup[0]}" != 0 ]; then
  catchup_lines=${catchup[0]} catchup_entries=${catchup[1]:-2000000}
  catchup_dir=$work/catchup
  mkdir -p "$catchup_dir"
  cp "$bin/Sorvane" "$bin/Mellick" "$catchup_dir/"
  make_clean_files "$catchup_entries"
  catchup_incoming=$work/incoming-catchup.txt
  mawk -v lines="$catchup_lines" -v kind=incoming -f "$here/generate.awk" >"$catchup_incoming"
  catchup_bytes=$(( $(cat "${categories[@]/#/$clean_dir/}" | wc -c) + $(wc -c <"$catchup_incoming") ))
  # The category files as the chain leaves them, for the floor to write.
  (cd "$catchup_dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
  cp "${categories[@]/#/$clean_dir/}" "$catchup_dir/"
  cp "$catchup_incoming" "$catchup_dir/CProxies.txt"
  "$catchup_dir/Sorvane"
  wait_for_folder_mellick "$catchup_dir"
  mkdir -p "$work/catchup-result"
  cp "${categories[@]/#/$catchup_dir/}" "$work/catchup-result/"
  pin=()
  prepare_catchup() {
    (cd "$catchup_dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
    cp "${categories[@]/#/$clean_dir/}" "$catchup_dir/"
    cp "$catchup_incoming" "$catchup_dir/CProxies.txt"
    sync
  }
  run_catchup() {
    start_clock
    "${pin[@]}" "$catchup_dir/Sorvane"
    wait_for_folder_mellick "$catchup_dir"
    stop_clock
  }
  prepare_catchup_floor() {
    rm -f "$floor_dir"/*
    cp "${categories[@]/#/$work/catchup-result/}" "$floor_dir/"
    cp "$catchup_incoming" "$floor_dir/CProxies.txt"
    sync
  }
  run_catchup_floor() {
    start_clock
    "${pin[@]}" "$bin/io_floor" --read-only="$floor_dir/CProxies.txt" "${categories[@]/#/$floor_dir/}"
    stop_clock
  }
  echo "== catch-up: $catchup_lines incoming lines into 4 clean files of $catchup_entries entries" \
       "($(mb "$catchup_bytes") MB read) =="
  for processors in all 2; do
    pin=()
    [ "$processors" = all ] || pin=(taskset -c 0,1)
    prepare_catchup
    sorter_rss_kb=$( { /usr/bin/time -f %M "${pin[@]}" "$catchup_dir/Sorvane"; } 2>&1 )
    wait_for_folder_mellick "$catchup_dir"
    catchup_check="same category files"
    for f in "${categories[@]}"; do
      cmp -s "$catchup_dir/$f" "$work/catchup-result/$f" || { catchup_check="CATEGORY FILES DIFFER ($f)"; same_outputs=no; }
    done
    take_turns "" catchup catchup_floor
    label=$( [ "$processors" = all ] && nproc || echo 2 )
    echo "Chain on $label processors: $(ms "$median_catchup") ms, I/O floor $(ms "$median_catchup_floor") ms:" \
         "$(ratio2 "$median_catchup" "$median_catchup_floor")x the floor; Sorvane peak resident memory" \
         "$(mb $((sorter_rss_kb * 1024))) MB, $(awk -v kb="$sorter_rss_kb" -v b="$(wc -c <"$catchup_incoming")" \
            'BEGIN { printf "%.2f", kb * 1024 / b }')x the incoming list; $catchup_check"
    catchup_table+=("| $catchup_lines into 4 x $catchup_entries | $label | $(ms "$median_catchup") |\
 $(ms "$median_catchup_floor") | $(ratio2 "$median_catchup" "$median_catchup_floor")x |\
 $(awk -v kb="$sorter_rss_kb" -v b="$(wc -c <"$catchup_incoming")" 'BEGIN { printf "%.2f", kb * 1024 / b }')x |")
  done
  echo
  rm -rf "$work/catchup-result" "$catchup_incoming"
  (cd "$catchup_dir" && rm -rf "${categories[@]}" CProxies.txt Old_CProxies)
fi

echo "$(nproc) processors usable"
echo "| lines | MB | Mellick ms | processors busy | floor ms | Mellick / floor | floor without flush ms | Mellick / that | peak RSS / file |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${floor_table[@]}"
echo
echo "| lines | Mellick ms | mawk ms | ratio | sort -uf ms | ratio | ip:port list: Mellick ms | mawk ms | ratio | chain ms | awk sorter ms | ratio | ns/line Mellick / chain | Sorvane peak RSS / incoming list |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${table[@]}"
echo
echo "| steady state | MB | chain ms | floor ms | chain / floor | floor without flush ms | chain / that | idle chain ms | idle / floor |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${steady_table[@]}"
if [ ${#catchup_table[@]} -gt 0 ]; then
  echo
  echo "| catch-up: incoming lines into clean lists | processors | chain ms | floor ms | chain / floor | Sorvane peak RSS / incoming list |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${catchup_table[@]}"
fi
if [ -n "${mellick_ns_100000:-}" ] && [ -n "${mellick_ns_3000000:-}" ]; then
  echo
  echo "Cost per line at 3M lines against 100k lines:" \
       "Mellick $(ratio "$mellick_ns_3000000" "$mellick_ns_100000")x," \
       "chain $(ratio "$chain_ns_3000000" "$chain_ns_100000")x"
fi

[ "$same_outputs" = yes ] || { echo "bench: outputs differ" >&2; exit 1; }
