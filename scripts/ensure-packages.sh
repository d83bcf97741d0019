#!/usr/bin/env bash
# Installs the Debian packages listed in the given files (one a line, # for
# comments) that are missing, when run as root; otherwise names them and fails.
# A line "PACKAGE COMMAND" installs PACKAGE only when COMMAND is not on PATH,
# so that a program installed another way (a Node from elsewhere) stays.
set -euo pipefail
packages=()
for list in "$@"; do
  # PACKAGE, or PACKAGE COMMAND: then only where COMMAND is not on PATH.
  while read -r package command _; do
    [[ -z "$package" || "$package" == \#* ]] && continue
    [[ -n "$command" && "$command" != \#* ]] && command -v "$command" >/dev/null && continue
    packages+=("$package")
  done <"$list"
done
# A name with an architecture (libicu-dev:arm64) needs that architecture
# added to dpkg before apt can name it; it is added once, before the update.
native=$(dpkg --print-architecture)
foreign=$(dpkg --print-foreign-architectures)
architectures=()
for package in "${packages[@]}"; do
  [[ $package == *:* ]] || continue
  architecture=${package##*:}
  [ "$architecture" = "$native" ] || [[ $'\n'$foreign$'\n' == *$'\n'"$architecture"$'\n'* ]] ||
    [[ " ${architectures[*]} " == *" $architecture "* ]] || architectures+=("$architecture")
done
# Whether NAME (for this architecture, or for all) or NAME:ARCHITECTURE is
# installed: with more than one architecture dpkg lists an instance of each.
installed() {
  local name=${1%%:*} wanted=${1#*:} answer
  [ "$wanted" != "$1" ] || wanted=$native
  answer=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null) || return 1
  [[ $'\n'$answer == *$'\n'"$wanted install ok installed"* || $'\n'$answer == *$'\n'"all install ok installed"* ]]
}
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  for architecture in "${architectures[@]}"; do echo "First: sudo dpkg --add-architecture $architecture" >&2; done
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
for architecture in "${architectures[@]}"; do
  echo "Adding the architecture $architecture" >&2
  dpkg --add-architecture "$architecture"
done
echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
