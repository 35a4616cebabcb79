#!/usr/bin/env bash
# Side-by-side benchmark of Mellick and of the whole chain against the awk
# scripts a user would write instead.
#
#   bench/run.sh [BIN_DIR [LINES...]]
#
# BIN_DIR holds the built Sorvane, Mellick and io_floor (default:
# build/bin); LINES are the list sizes (default: 100000 1000000 3000000).
# STEADY sets the sizes of the steady-state case (default: 300000 3000000,
# or the first of LINES when LINES are given). PAIRS sets the number of
# timed pairs after the warm-up (default 5). Needs bash, mawk and GNU time.
# Scratch files go to a fresh folder under ${TMPDIR:-/tmp}.
#
# For each size it generates a category file, a list of 55% distinct
# ip:port entries without case variants and an incoming list
# (bench/generate.awk), then, alternating A B A B ...:
# - Mellick on the category file, and on the ip:port list, against a mawk
#   one-liner doing the same deduplication, and checks that both leave the
#   same bytes;
# - Sorvane plus the Mellick it starts, until both have ended, against
#   bench/sorter_part.awk (the sorter's part only) on the incoming list,
#   starting from a folder without category files, and checks that both
#   leave the same category files.
# It prints the medians, their ratio, the cost per line, and the peak
# resident memory of a Mellick pass against the size of the file it
# rewrote, then a summary table.
#
# The steady state: for each STEADY size, four clean category files of that
# many entries each. The chain with a 1,000-line incoming list, and the
# chain with none (the idle case), each against the I/O floor: io_floor
# reading the four files once and writing each once, flushed. The idle
# case checks that the files keep their bytes.
#
# It fails only when outputs differ.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/bin}" && pwd)
[ $# -gt 0 ] && shift
sizes=("$@")
if [ ${#sizes[@]} -gt 0 ]; then
  read -r -a steady_sizes <<<"${STEADY:-${sizes[0]}}"
else
  sizes=(100000 1000000 3000000)
  read -r -a steady_sizes <<<"${STEADY:-300000 3000000}"
fi
pairs=${PAIRS:-5}
for tool in mawk /usr/bin/time; do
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
per_line() { awk -v us="$1" -v n="$2" 'BEGIN { printf "%.0f", us * 1000 / n }'; }

# --- Mellick against the mawk one-liner -----------------------------------

mellick_dir=$work/mellick
mawk_dir=$work/mawk
mkdir -p "$mellick_dir" "$mawk_dir"
cp "$bin/Mellick" "$mellick_dir/"

prepare_mellick() { cp "$1" "$mellick_dir/HTTP.txt"; sync; }
run_mellick() {
  start_clock
  "$mellick_dir/Mellick"
  stop_clock
}
prepare_mawk() { cp "$1" "$mawk_dir/HTTP.txt"; sync; }
run_mawk() {
  start_clock
  mawk "$dedup_awk" "$mawk_dir/HTTP.txt" >"$mawk_dir/HTTP.txt.new"
  mv "$mawk_dir/HTTP.txt.new" "$mawk_dir/HTTP.txt"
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

# Runs A and B once each to warm up, then `pairs` times A B, and sets
# a_median and b_median (microseconds).
alternate() {
  local a=$1 b=$2 input=$3 i
  local -a a_times=() b_times=()
  "prepare_$a" "$input"; "run_$a"
  "prepare_$b" "$input"; "run_$b"
  for ((i = 0; i < pairs; i++)); do
    "prepare_$a" "$input"; "run_$a"; a_times+=("$elapsed")
    "prepare_$b" "$input"; "run_$b"; b_times+=("$elapsed")
  done
  a_median=$(median "${a_times[@]}")
  b_median=$(median "${b_times[@]}")
}

# Mellick against the mawk one-liner on `file`; sets mellick_us and mawk_us.
mellick_against_mawk() {
  local file=$1 label=$2 lines=$3 check
  alternate mellick mawk "$file"
  mellick_us=$a_median mawk_us=$b_median
  if cmp -s "$mellick_dir/HTTP.txt" "$mawk_dir/HTTP.txt"; then
    check="identical bytes"
  else
    check="OUTPUTS DIFFER"; same_outputs=no
  fi
  echo "Mellick    $label: $(ms "$mellick_us") ms ($(per_line "$mellick_us" "$lines") ns/line)," \
       "mawk one-liner $(ms "$mawk_us") ms: $(ratio "$mawk_us" "$mellick_us")x faster, $check"
}

same_outputs=yes
table=()
for lines in "${sizes[@]}"; do
  category_file=$work/category-$lines.txt
  plain_file=$work/plain-$lines.txt
  incoming_file=$work/incoming-$lines.txt
  mawk -v lines="$lines" -v kind=category -f "$here/generate.awk" >"$category_file"
  mawk -v lines="$lines" -v kind=plain -f "$here/generate.awk" >"$plain_file"
  mawk -v lines="$lines" -v kind=incoming -f "$here/generate.awk" >"$incoming_file"
  file_bytes=$(wc -c <"$category_file")
  echo "== $lines lines (category file $(ms $((file_bytes / 1000))) MB," \
       "incoming list $(ms $(( $(wc -c <"$incoming_file") / 1000 ))) MB) =="

  mellick_against_mawk "$plain_file" "ip:port list" "$lines"
  plain_mellick_us=$mellick_us plain_mawk_us=$mawk_us
  mellick_against_mawk "$category_file" "category file" "$lines"

  prepare_mellick "$category_file"
  rss_kb=$( { /usr/bin/time -f %M "$mellick_dir/Mellick"; } 2>&1 )
  rss_ratio=$(awk -v kb="$rss_kb" -v b="$file_bytes" 'BEGIN { printf "%.2f", kb * 1024 / b }')
  echo "Mellick    peak resident memory $(ms "$rss_kb") MB over a" \
       "$(ms $((file_bytes / 1000))) MB file: ${rss_ratio}x its size"

  alternate chain sorter_awk "$incoming_file"
  chain_us=$a_median sorter_awk_us=$b_median
  chain_check="identical category files"
  for f in "${categories[@]}"; do
    cmp -s "$chain_dir/$f" "$awk_dir/$f" || { chain_check="CATEGORY FILES DIFFER ($f)"; same_outputs=no; }
  done
  archived=("$chain_dir"/Old_CProxies/*)
  if [ -e "$chain_dir/CProxies.txt" ] || [ ${#archived[@]} -ne 1 ] ||
     ! cmp -s "${archived[0]}" "$incoming_file"; then
    chain_check="$chain_check, INCOMING LIST NOT ARCHIVED"; same_outputs=no
  fi
  echo "Chain      $(ms "$chain_us") ms ($(per_line "$chain_us" "$lines") ns/line)," \
       "awk sorter part $(ms "$sorter_awk_us") ms: $(ratio "$sorter_awk_us" "$chain_us")x faster, $chain_check"
  echo

  table+=("| $lines | $(ms "$mellick_us") | $(ms "$mawk_us") | $(ratio "$mawk_us" "$mellick_us")x |\
 $(ms "$plain_mellick_us") | $(ms "$plain_mawk_us") | $(ratio "$plain_mawk_us" "$plain_mellick_us")x |\
 $(ms "$chain_us") | $(ms "$sorter_awk_us") | $(ratio "$sorter_awk_us" "$chain_us")x |\
 $(per_line "$mellick_us" "$lines") / $(per_line "$chain_us" "$lines") | ${rss_ratio}x |")
  eval "mellick_ns_$lines=$(per_line "$mellick_us" "$lines")"
  eval "chain_ns_$lines=$(per_line "$chain_us" "$lines")"
done

# --- The steady state: four clean lists, a small incoming list or none ------

steady_dir=$work/steady
floor_dir=$work/floor
clean_dir=$work/clean
mkdir -p "$steady_dir" "$floor_dir" "$clean_dir"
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
prepare_floor() {
  rm -f "$floor_dir"/*
  cp "${categories[@]/#/$clean_dir/}" "$floor_dir/"
  sync
}
run_floor() {
  start_clock
  "$bin/io_floor" "${categories[@]/#/$floor_dir/}"
  stop_clock
}

steady_table=()
steady_incoming=$work/incoming-steady.txt
mawk -v lines=1000 -v kind=incoming -v seed=99 -f "$here/generate.awk" >"$steady_incoming"
for lines in "${steady_sizes[@]}"; do
  make_clean_files "$lines"
  total_bytes=$(cat "${categories[@]/#/$clean_dir/}" | wc -c)
  echo "== steady state: 4 clean files of $lines entries ($(ms $((total_bytes / 1000))) MB) =="
  alternate steady floor "$steady_incoming"
  steady_us=$a_median floor_us=$b_median
  echo "Chain, 1,000-line incoming list: $(ms "$steady_us") ms," \
       "I/O floor $(ms "$floor_us") ms: $(ratio "$steady_us" "$floor_us")x the floor"
  alternate idle floor ""
  idle_us=$a_median idle_floor_us=$b_median
  idle_check="files unchanged"
  for f in "${categories[@]}"; do
    cmp -s "$steady_dir/$f" "$clean_dir/$f" || { idle_check="FILES CHANGED ($f)"; same_outputs=no; }
  done
  echo "Chain, no incoming list: $(ms "$idle_us") ms," \
       "I/O floor $(ms "$idle_floor_us") ms: $(ratio "$idle_us" "$idle_floor_us")x the floor, $idle_check"
  echo
  steady_table+=("| 4 x $lines | $(ms $((total_bytes / 1000))) | $(ms "$steady_us") | $(ms "$floor_us") |\
 $(ratio "$steady_us" "$floor_us")x | $(ms "$idle_us") | $(ratio "$idle_us" "$idle_floor_us")x |")
done

echo "$(nproc) processors usable"
echo "| lines | Mellick ms | mawk ms | ratio | ip:port list: Mellick ms | mawk ms | ratio | chain ms | awk sorter ms | ratio | ns/line Mellick / chain | peak RSS / file |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${table[@]}"
echo
echo "| steady state | MB | chain ms | floor ms | chain / floor | idle chain ms | idle / floor |"
echo "|---|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${steady_table[@]}"
if [ -n "${mellick_ns_100000:-}" ] && [ -n "${mellick_ns_3000000:-}" ]; then
  echo
  echo "Cost per line at 3M lines against 100k lines:" \
       "Mellick $(ratio "$mellick_ns_3000000" "$mellick_ns_100000")x," \
       "chain $(ratio "$chain_ns_3000000" "$chain_ns_100000")x"
fi

[ "$same_outputs" = yes ] || { echo "bench: outputs differ" >&2; exit 1; }
