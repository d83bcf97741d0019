#!/usr/bin/env bash
# Builds the .deb and the Windows .zip and runs each as installed, from a
# scratch place: the help text, `count 1` starting one pinned worker that
# this script then ends, and heatspindle-soak's --version, --help and a short
# soak that finds the program installed beside it. Also checks the package
# with lintian and the manual pages with groff.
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

# heatspindle-soak as installed: --version names the version, --help prints
# the help text as the built soak does, both with status 0; and a 2 s soak of
# `count 1` runs the Heatspindle installed beside it to a verdict (0, or 1 on a
# machine too loaded for CPU 0 to pass: not 2 or 3, which would mean it did
# not run). A runner (wine) may come first: check_soak BUILT RUNNER... SOAK.
check_soak() {
  local built=$1 status out
  shift
  out=$("$@" --version 2>&1) || fail "$*" --version: status $?: "$out"
  [[ $out == *"$version"* ]] || fail "$* --version does not name $version: $out"
  "${@:1:$#-1}" "$built" --help >"$scratch/soak-help.built" 2>&1 || fail "$built --help: status $?"
  "$@" --help >"$scratch/soak-help.installed" 2>&1 || fail "$* --help: status $?"
  [ -s "$scratch/soak-help.built" ] && cmp -s "$scratch/soak-help.built" "$scratch/soak-help.installed" ||
    fail "$* --help differs from the built soak's"
  setsid "$@" 2s count 1 >"$scratch/soak.out" 2>&1 &
  local group=$!
  groups+=("$group")
  status=0
  wait "$group" || status=$?
  [ "$status" -le 1 ] && grep -q "Verdict: " "$scratch/soak.out" ||
    fail "$* 2s count 1: status $status, $(head -c 600 "$scratch/soak.out")"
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

version=$(sed -n 's/^project(Heatspindle VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"

echo "== cmake --install"
cmake --install "$root/build/native" --prefix "$scratch/prefix" >/dev/null
for file in bin/Heatspindle bin/heatspindle-soak share/man/man1/Heatspindle.1.gz share/man/man1/heatspindle-soak.1.gz \
  share/doc/heatspindle/README.md share/doc/heatspindle/LICENSE share/doc/heatspindle/docs/soak.md \
  share/doc/heatspindle/docs/soak-example.svg; do
  [ -f "$scratch/prefix/$file" ] || fail "cmake --install did not install $file"
done
check_count_one "$scratch/prefix/bin/Heatspindle"
check_soak "$root/build/native/heatspindle-soak" "$scratch/prefix/bin/heatspindle-soak"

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
[ -x "$scratch/deb/usr/bin/heatspindle-soak" ] || fail "$deb lacks /usr/bin/heatspindle-soak"
check_soak "$root/build/native/heatspindle-soak" "$scratch/deb/usr/bin/heatspindle-soak"

echo "== Manual pages"
for page in Heatspindle heatspindle-soak; do
  warnings=$(groff -man -Tutf8 -ww "$root/man/$page.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "groff warns on $page.1: $warnings"
  text=$(MANPAGER=cat man -l "$scratch/deb/usr/share/man/man1/$page.1.gz" 2>/dev/null)
  [[ $text == *"EXIT STATUS"* ]] || fail "man -l does not show the installed $page.1"
done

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
  check_soak "$root/build/linux-arm64/heatspindle-soak" "$scratch/deb-arm64/usr/bin/heatspindle-soak"
fi

if [ -d "$root/build/windows" ]; then
  echo "== Windows zip"
  (cd "$root/build/windows" && cpack >/dev/null)
  zip=$(ls "$root"/build/windows/packages/Heatspindle-*-windows-x86_64.zip)
  mkdir "$scratch/zip"
  unzip -q "$zip" -d "$scratch/zip"
  for file in Heatspindle.exe heatspindle-soak.exe README.md LICENSE docs/soak.md docs/soak-example.svg; do
    [ -f "$scratch/zip/$file" ] || fail "the zip lacks $file"
  done
  wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
  export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all
  "$wine" "$root/build/windows/Heatspindle.exe" >"$scratch/help.exe.built" || true
  "$wine" "$scratch/zip/Heatspindle.exe" >"$scratch/help.exe.unzipped" || true
  [ -s "$scratch/help.exe.built" ] && cmp -s "$scratch/help.exe.built" "$scratch/help.exe.unzipped" ||
    fail "the unzipped help text differs from the built one"
  check_count_one "$wine" "$scratch/zip/Heatspindle.exe"
  check_soak "$root/build/windows/heatspindle-soak.exe" "$wine" "$scratch/zip/heatspindle-soak.exe"
fi
echo "package test: passed"
