#!/usr/bin/env bash
# Release checks, run by .ci/run after the Linux and Windows builds:
#  - the systemd units of an install into a folder whose name holds a
#    space pass systemd-analyze verify without a remark, and the service's
#    sandbox rates 2.0 or lower in systemd-analyze security;
#  - an install without --prefix is refused and installs nothing;
#  - `cmake --workflow --preset package` on a fresh clone leaves both
#    packages, named with the project's version, holding what they should;
#  - the zip's readme, licence and .cmd have CR LF line ends, its scheduled
#    task is UTF-16 with the unattended settings and schtasks takes it, and
#    its run-sorvane.cmd returns Sorvane's exit status (tests/windows_zip_test.sh);
#  - both .exe files in the zip carry the version resource;
#  - the zip's Sorvane.exe, run under wine from the unpacked folder on the
#    sample incoming list, leaves the same lists as the tar.gz's Sorvane.
# Usage: .ci/check_release.sh   (from the repository; needs build/ and the
# wine prefix of build-win/)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(Nolvaro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

echo "== systemd units of an install into a folder with a space"
lists="$scratch/lists folder"
cmake --install build --prefix "$lists" > /dev/null
remarks=$(systemd-analyze verify --man=no \
  "$lists/systemd/sorvane.service" "$lists/systemd/sorvane.path" 2>&1) ||
  fail "systemd-analyze verify: $remarks"
[ -z "$remarks" ] || fail "systemd-analyze verify has remarks: $remarks"
grep -H '^ExecStart=\|^PathExists=\|^User=\|^ReadWritePaths=' \
  "$lists/systemd/sorvane.service" "$lists/systemd/sorvane.path"

# security UNIT: the service's exposure, at most 2.0 of 10.
security() {
  report=$(systemd-analyze security --offline=yes --threshold=20 "$1" 2>&1) ||
    fail "systemd-analyze security rates $1 above 2.0: $(echo "$report" | grep -v '^✓')"
  echo "$report" | grep 'Overall exposure level'
}
security "$lists/systemd/sorvane.service"

echo "== an install without --prefix"
before=$(ls -A /usr/local)
if cmake --install build > "$scratch/noprefix.log" 2>&1; then
  fail "cmake --install without --prefix went ahead: $(cat "$scratch/noprefix.log")"
fi
grep -q -- '--prefix /path/to/the/lists' "$scratch/noprefix.log" ||
  fail "the refusal shows no command: $(cat "$scratch/noprefix.log")"
[ "$(ls -A /usr/local)" = "$before" ] || fail "the refused install left files in /usr/local"
echo "refused"

echo "== packages from a fresh clone"
git clone -q "$src" "$scratch/clone"
(cd "$scratch/clone" && cmake --workflow --preset package > "$scratch/package.log" 2>&1) ||
  { tail -n 30 "$scratch/package.log"; fail "the package workflow failed"; }
out="$scratch/clone/build-package"
tgz="$out/Nolvaro-$version-linux-x86_64.tar.gz"
zip="$out/Nolvaro-$version-windows-x64.zip"
ls -l "$tgz" "$zip"

# contents ARCHIVE-LISTING EXPECTED: the sorted names of the listing,
# without the top folder, equal EXPECTED.
contents() {
  names=$(echo "$1" | sed -e 's|^[^/]*/||' -e '/^$/d' -e '/\/$/d' | LC_ALL=C sort | tr '\n' ' ')
  [ "$names" = "$2" ] || fail "package holds: $names; expected: $2"
}
contents "$(tar tzf "$tgz")" \
  "LICENSE Mellick README.md Sorvane systemd/fill-units.sh systemd/sorvane.path.in systemd/sorvane.service.in "
contents "$(unzip -Z1 "$zip")" \
  "LICENSE.txt Mellick.exe README-Windows.txt Sorvane-task.xml Sorvane.exe run-sorvane.cmd "
echo "contents ok"

echo "== the zip for Windows users: its text files, its task and run-sorvane.cmd under wine"
WINEPREFIX="$src/build-win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
  sh tests/windows_zip_test.sh "$zip" "$src/build-win/tests/windows_helper.exe" "$scratch/zip-check"

echo "== version resources"
mkdir -p "$scratch/zip" "$scratch/tgz"
unzip -q "$zip" -d "$scratch/zip"
tar xzf "$tgz" -C "$scratch/tgz"
win="$scratch/zip/Nolvaro-$version-windows-x64"
linux="$scratch/tgz/Nolvaro-$version-linux-x86_64"
IFS=. read -r major minor patch <<< "$version"
for program in Sorvane Mellick; do
  # windres reads the resource back out of the finished program.
  rc=$(x86_64-w64-mingw32-windres -i "$win/$program.exe" -O rc)
  for want in "FILEVERSION $major, $minor, $patch, 0" \
              "VALUE \"ProductName\", \"Nolvaro\"" \
              "VALUE \"ProductVersion\", \"$version\"" \
              "VALUE \"OriginalFilename\", \"$program.exe\"" \
              "VALUE \"LegalCopyright\", \"Copyright (c) 2026 the Nolvaro authors"; do
    grep -qF "$want" <<< "$rc" || fail "$program.exe: no '$want' in: $rc"
  done
  grep -q 'VALUE "FileDescription", "..*"' <<< "$rc" || fail "$program.exe: no description"
done
echo "version resources ok"

echo "== units filled in for the unpacked tar.gz, as the README says"
(cd "$linux" && sh systemd/fill-units.sh "$PWD")
remarks=$(systemd-analyze verify --man=no \
  "$linux/systemd/sorvane.service" "$linux/systemd/sorvane.path" 2>&1) ||
  fail "systemd-analyze verify: $remarks"
[ -z "$remarks" ] || fail "systemd-analyze verify has remarks: $remarks"
security "$linux/systemd/sorvane.service"
echo "units ok"

echo "== the zip's Sorvane.exe under wine, the tar.gz's Sorvane beside it"
export WINEPREFIX="$src/build-win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
cp examples/CProxies.txt "$win/"
cp examples/CProxies.txt "$linux/"
wine "$win/Sorvane.exe" 2> "$scratch/wine.err" || fail "Sorvane.exe exited with $?"
wineserver -w
# Sorvane waits for the Mellick it runs: the chain is done when it is.
"$linux/Sorvane"
for folder in "$win" "$linux"; do
  [ ! -e "$folder/CProxies.txt" ] || fail "$folder still holds CProxies.txt"
  [ "$(ls "$folder/Old_CProxies" | wc -l)" = 1 ] || fail "no archive copy in $folder"
done
if grep -E '^(Sorvane|Mellick):' "$scratch/wine.err"; then
  fail "a Windows program reported an error"
fi
for list in HTTP.txt BattleNet.txt IPBanned.txt Denied_Socks.txt; do
  cmp "$win/$list" "$linux/$list" || fail "$list differs between the packages' runs"
done
ls "$win"
echo "release checks ok"
