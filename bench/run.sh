#!/usr/bin/env bash
# Side-by-side benchmark of Mellick and of the whole chain against the awk
# scripts a user would write instead.
#
#   bench/run.sh [BIN_DIR [LINES...]]
#
# BIN_DIR holds the built Sorvane and Mellick (default: build/bin); LINES
# are the list sizes (default: 100000 1000000 3000000). PAIRS sets the
# number of timed pairs after the warm-up (default 5). Needs bash, mawk and
# GNU time. Scratch files go to a fresh folder under ${TMPDIR:-/tmp}.
#
# For each size it generates a category file and an incoming list
# (bench/generate.awk), then, alternating A B A B ...:
# - Mellick on the category file against a mawk one-liner doing the same
#   deduplication, and checks that both leave the same bytes;
# - Sorvane plus the Mellick it starts, until both have ended, against
#   bench/sorter_part.awk (the sorter's part only) on the incoming list,
#   starting from a folder without category files, and checks that both
#   leave the same category files.
# It prints the medians, their ratio, the cost per line, and the peak
# resident memory of a Mellick pass against the size of the file it
# rewrote, then a summary table. It fails only when outputs differ.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/bin}" && pwd)
[ $# -gt 0 ] && shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000 3000000)
pairs=${PAIRS:-5}
for tool in mawk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done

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
  local proc pid stat
  for proc in /proc/[0-9]*; do
    [[ $proc/exe -ef $chain_dir/Mellick ]] || continue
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

same_outputs=yes
table=()
for lines in "${sizes[@]}"; do
  category_file=$work/category-$lines.txt
  incoming_file=$work/incoming-$lines.txt
  mawk -v lines="$lines" -v kind=category -f "$here/generate.awk" >"$category_file"
  mawk -v lines="$lines" -v kind=incoming -f "$here/generate.awk" >"$incoming_file"
  file_bytes=$(wc -c <"$category_file")
  echo "== $lines lines (category file $(ms $((file_bytes / 1000))) MB," \
       "incoming list $(ms $(( $(wc -c <"$incoming_file") / 1000 ))) MB) =="

  alternate mellick mawk "$category_file"
  mellick_us=$a_median mawk_us=$b_median
  if cmp -s "$mellick_dir/HTTP.txt" "$mawk_dir/HTTP.txt"; then
    dedup_check="identical bytes"
  else
    dedup_check="OUTPUTS DIFFER"; same_outputs=no
  fi
  echo "Mellick    $(ms "$mellick_us") ms ($(per_line "$mellick_us" "$lines") ns/line)," \
       "mawk one-liner $(ms "$mawk_us") ms: $(ratio "$mawk_us" "$mellick_us")x faster, $dedup_check"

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
 $(ms "$chain_us") | $(ms "$sorter_awk_us") | $(ratio "$sorter_awk_us" "$chain_us")x |\
 $(per_line "$mellick_us" "$lines") / $(per_line "$chain_us" "$lines") | ${rss_ratio}x |")
  eval "mellick_ns_$lines=$(per_line "$mellick_us" "$lines")"
  eval "chain_ns_$lines=$(per_line "$chain_us" "$lines")"
done

echo "| lines | Mellick ms | mawk ms | ratio | chain ms | awk sorter ms | ratio | ns/line Mellick / chain | peak RSS / file |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${table[@]}"
if [ -n "${mellick_ns_100000:-}" ] && [ -n "${mellick_ns_3000000:-}" ]; then
  echo
  echo "Cost per line at 3M lines against 100k lines:" \
       "Mellick $(ratio "$mellick_ns_3000000" "$mellick_ns_100000")x," \
       "chain $(ratio "$chain_ns_3000000" "$chain_ns_100000")x"
fi

[ "$same_outputs" = yes ] || { echo "bench: outputs differ" >&2; exit 1; }
