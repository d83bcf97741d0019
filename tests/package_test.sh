#!/usr/bin/env bash
# Builds the .deb and the Windows .zip and runs each as installed, from a
# scratch place: the help text, and `count 1` starting one pinned worker that
# this script then ends. Also checks the package with lintian and the manual
# page with groff.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
groups=()
cleanup() {
  for group in "${groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }
source "$root/tests/args_of.sh"

# Waits until a process of process group $1 runs with the argv "Heatspindle core 0" and is
# confined to CPU 0 alone.
wait_for_pinned_worker() {
  local group=$1
  for _ in $(seq 500); do
    for stat in /proc/[0-9]*/stat; do
      local dir=${stat%/stat} fields
      fields=$(sed 's/.*) //' "$stat" 2>/dev/null) || continue
      [ "$(echo "$fields" | cut -d' ' -f3)" = "$group" ] || continue
      [ "$(args_of "${dir#/proc/}")" = "Heatspindle core 0" ] || continue
      grep -q '^Cpus_allowed_list:[[:space:]]*0$' "$dir/status" 2>/dev/null && return 0
    done
    sleep 0.02
  done
  return 1
}

# Starts "$@" in a process group of its own (ended on exit), and checks its worker.
check_count_one() {
  setsid "$@" count 1 >/dev/null &
  local group=$!
  groups+=("$group")
  wait_for_pinned_worker "$group" || fail "$1 count 1: no worker pinned to CPU 0"
  kill -KILL -- "-$group"
  wait "$group" 2>/dev/null || true
}

echo "== cmake --install"
cmake --install "$root/build/native" --prefix "$scratch/prefix" >/dev/null
for file in bin/Heatspindle share/man/man1/Heatspindle.1.gz share/doc/heatspindle/README.md \
  share/doc/heatspindle/LICENSE; do
  [ -f "$scratch/prefix/$file" ] || fail "cmake --install did not install $file"
done
check_count_one "$scratch/prefix/bin/Heatspindle"

echo "== Debian package"
(cd "$root/build/native" && cpack >/dev/null)
deb=$(ls "$root"/build/native/packages/heatspindle_*_amd64.deb)
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libicu* ]] || fail "no ICU dependency in $deb: $depends"
lintian --fail-on error "$deb" ||
  fail "lintian finds errors in $deb"
dpkg -x "$deb" "$scratch/deb"
installed=$scratch/deb/usr/bin/Heatspindle
# The help text as the built program prints it, which the end-to-end tests
# check byte for byte.
"$root/build/native/Heatspindle" >"$scratch/help.built" || true
"$installed" >"$scratch/help.installed" || true
[ -s "$scratch/help.built" ] && cmp -s "$scratch/help.built" "$scratch/help.installed" || fail "the installed help text differs from the built one"
status=0
"$installed" >/dev/null || status=$?
[ "$status" -eq 1 ] || fail "help text with status $status"
check_count_one "$installed"

echo "== Manual page"
warnings=$(groff -man -Tutf8 -ww "$root/man/Heatspindle.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "groff warns: $warnings"
page=$(MANPAGER=cat man -l "$scratch/deb/usr/share/man/man1/Heatspindle.1.gz" 2>/dev/null)
[[ $page == *"EXIT STATUS"* ]] || fail "man -l does not show the installed page"

if [ -d "$root/build/linux-arm64" ]; then
  echo "== Debian package for arm64, run under QEMU user mode"
  "$root/scripts/ensure-binfmt.sh"
  (cd "$root/build/linux-arm64" && cpack >/dev/null)
  deb=$(ls "$root"/build/linux-arm64/packages/heatspindle_*_arm64.deb)
  [ "$(dpkg-deb --field "$deb" Architecture)" = arm64 ] || fail "$deb is not for arm64"
  [[ $(dpkg-deb --field "$deb" Depends) == *libicu* ]] || fail "no ICU dependency in $deb"
  lintian --fail-on error "$deb" || fail "lintian finds errors in $deb"
  dpkg -x "$deb" "$scratch/deb-arm64"
  installed=$scratch/deb-arm64/usr/bin/Heatspindle
  [[ $(file -b "$installed") == *"ARM aarch64"* ]] || fail "$installed is no aarch64 program"
  "$root/build/linux-arm64/Heatspindle" >"$scratch/help.arm64.built" || true
  "$installed" >"$scratch/help.arm64.installed" || true
  [ -s "$scratch/help.arm64.built" ] && cmp -s "$scratch/help.arm64.built" "$scratch/help.arm64.installed" &&
    cmp -s "$scratch/help.built" "$scratch/help.arm64.installed" || fail "the arm64 help text differs"
  check_count_one "$installed"
fi

if [ -d "$root/build/windows" ]; then
  echo "== Windows zip"
  (cd "$root/build/windows" && cpack >/dev/null)
  zip=$(ls "$root"/build/windows/packages/Heatspindle-*-windows-x86_64.zip)
  mkdir "$scratch/zip"
  unzip -q "$zip" -d "$scratch/zip"
  [ -f "$scratch/zip/Heatspindle.exe" ] && [ -f "$scratch/zip/README.md" ] || fail "zip lacks the .exe or README"
  wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
  export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all
  "$wine" "$root/build/windows/Heatspindle.exe" >"$scratch/help.exe.built" || true
  "$wine" "$scratch/zip/Heatspindle.exe" >"$scratch/help.exe.unzipped" || true
  [ -s "$scratch/help.exe.built" ] && cmp -s "$scratch/help.exe.built" "$scratch/help.exe.unzipped" ||
    fail "the unzipped help text differs from the built one"
  check_count_one "$wine" "$scratch/zip/Heatspindle.exe"
fi
echo "package test: passed"
