#!/usr/bin/env bash
# Installs the Debian packages listed in the given files (one a line, # for
# comments) that are missing, when run as root; otherwise names them and fails.
# A line "PACKAGE COMMAND" installs PACKAGE only when COMMAND is not on PATH,
# so that a program installed another way (a Node from elsewhere) stays.
set -euo pipefail
missing=()
for list in "$@"; do
  while read -r package command _; do
    [[ -z "$package" || "$package" == \#* ]] && continue
    [[ -n "$command" && "$command" != \#* ]] && command -v "$command" >/dev/null && continue
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=
    [ "$status" = "install ok installed" ] || missing+=("$package")
  done <"$list"
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
