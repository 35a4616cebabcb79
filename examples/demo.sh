#!/bin/sh
# Runs the sorter on a sample incoming list in a scratch folder, waits for
# the deduplicator it starts, and shows the resulting files.
# Usage: SORVANE=... MELLICK=... demo.sh SAMPLE SCRATCH_DIR
set -eu
sample=$1
dir=$2

rm -rf "$dir"
mkdir -p "$dir"
cp "$SORVANE" "$MELLICK" "$dir/"
cp "$sample" "$dir/CProxies.txt"

"$dir/Sorvane"

# Sorvane does not wait for Mellick; wait until no Mellick of this folder
# runs any more.
while :; do
  running=no
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$dir/Mellick" ] && running=yes
  done
  [ "$running" = no ] && break
  sleep 0.1
done

echo "Folder $dir after the run:"
ls -R "$dir"
for f in HTTP.txt BattleNet.txt IPBanned.txt Denied_Socks.txt; do
  echo
  echo "== $f (line ends shown as ^M\$) =="
  cat -v "$dir/$f" | sed 's/$/$/'
done
