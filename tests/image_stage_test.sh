#!/usr/bin/env bash
# The image's root file system as build-image.sh stages it for the program's
# architecture (no podman needed): with slow writers behind readelf and nm it
# still succeeds (no reader quits early), a library that the loader cannot
# find stops it with its name, and what it stages is stripped, licensed and
# listed in the SBOM.
#   tests/image_stage_test.sh BUILD_IMAGE_SH PROGRAM SOAK SOURCE_DIR WORK_DIR
set -uo pipefail
build=$1 program=$2 soak=$3 source_dir=$4 work=$5
failures=0
source "$(dirname "$0")/test_lib.sh"
rm -rf "$work"
mkdir -p "$work/shims"

# Slow writers: readelf prints the first half of its answer, pauses, then the
# rest. A reader that quits at its first match (the interpreter is in the
# first half) gets its writer killed by SIGPIPE in the pause, which pipefail
# turns into a stop. awk (mawk) reads until its buffer is full, so only an
# answer longer than that buffer shows it: nm, whose answer for libicudata is
# a single line, prints it 2000 times, pauses, and prints it 2000 times more.
real_readelf=$(command -v readelf) real_nm=$(command -v nm)
cat >"$work/shims/readelf" <<EOF
#!/usr/bin/env bash
answer=\$("$real_readelf" "\$@") || exit
mapfile -t lines <<<"\$answer"
half=\$(( (\${#lines[@]} + 1) / 2 ))
printf '%s\n' "\${lines[@]:0:half}"
sleep 0.3
printf '%s\n' "\${lines[@]:half}"
EOF
cat >"$work/shims/nm" <<EOF
#!/usr/bin/env bash
answer=\$("$real_nm" "\$@") || exit
for _ in \$(seq 2000); do printf '%s\n' "\$answer"; done
sleep 0.3
for _ in \$(seq 2000); do printf '%s\n' "\$answer"; done
EOF
chmod +x "$work/shims/readelf" "$work/shims/nm"
staged="$work/rootfs"
if PATH="$work/shims:$PATH" HEATSPINDLE_STAGE_ONLY="$staged" "$build" "$work/out" 0 "$source_dir" "$program" "$soak" \
  2>"$work/slow.err"; then
  pass "staged for $(readelf -h "$program" | awk -F': +' '/Machine:/ {print $2}') with slow writers behind readelf and nm"
else
  fail "staging with slow writers stopped: $(cat "$work/slow.err")"
fi

# A program, or a soak, that needs a library nobody has: the build stops and names it.
cat >"$work/gone.c" <<'EOF'
int gone(void) { return 0; }
EOF
cat >"$work/needs.c" <<'EOF'
int gone(void);
int main(void) { return gone(); }
EOF
gcc -shared -fPIC -Wl,-soname,libheatspindle-gone.so.1 -o "$work/libheatspindle-gone.so.1" "$work/gone.c" &&
  gcc -o "$work/needs" "$work/needs.c" "$work/libheatspindle-gone.so.1" && rm "$work/libheatspindle-gone.so.1" &&
  gcc -o "$work/fine" "$work/gone.c" -Dgone=main ||
  fail "cannot build the program with a missing library"
# Its partner is a program of this machine as well: the build refuses a pair
# of two architectures first (the program under test may be another's).
for pair in "$work/needs $work/fine" "$work/fine $work/needs"; do
  set -- $pair
  rm -rf "$work/missing"
  if HEATSPINDLE_STAGE_ONLY="$work/missing" "$build" "$work/out" 0 "$source_dir" "$1" "$2" 2>"$work/missing.err"; then
    fail "staged although $work/needs misses its library (PROGRAM SOAK: $pair)"
  elif grep -q "/needs needs libheatspindle-gone.so.1, which the loader cannot find" "$work/missing.err" && [ ! -e "$work/missing" ]; then
    pass "a missing library stops the build: $(head -n 1 "$work/missing.err")"
  else
    fail "a missing library stopped the build without its name: $(cat "$work/missing.err")"
  fi
done

# What was staged: stripped programs, no path of the build, a licence text for
# every package in the SBOM at the version installed here.
if [ -d "$staged" ]; then
  for file in usr/bin/Heatspindle usr/bin/heatspindle-soak; do
    sections=$(readelf -S "$staged/$file")
    if [[ $sections == *.symtab* ]]; then fail "$file is not stripped"; else pass "$file is stripped"; fi
  done
  paths=$(grep -rlF -e "$source_dir" -e "$(dirname "$program")" "$staged")
  [ -z "$paths" ] && pass "no path of the sources or the build in the staged files" || fail "build paths in: $paths"
  [ -f "$staged/usr/share/doc/heatspindle/copyright" ] && cmp -s "$staged/usr/share/doc/heatspindle/copyright" "$source_dir/LICENSE" ||
    fail "the program's licence is missing"
  components=$(python3 -c '
import json, sys
for c in json.load(open(sys.argv[1]))["components"]:
    print(c["name"], c["version"], c.get("purl", "?arch=").split("?arch=")[1])' "$staged/usr/share/doc/heatspindle/sbom.cdx.json") ||
    fail "the SBOM is no JSON of components"
  listed=0
  while read -r name version architecture; do
    [ "$name" = heatspindle ] && continue
    listed=$((listed + 1))
    [ -s "$staged/usr/share/doc/$name/copyright" ] || fail "no licence text for $name"
    # Installed here for that architecture, or else (tini of another one) the version apt would fetch.
    wanted=$(dpkg-query -W -f '${Version}' "$name:$architecture" 2>/dev/null) ||
      wanted=$(apt-cache show --no-all-versions "$name:$architecture" 2>/dev/null | awk '/^Version: / {print $2}')
    [ "$wanted" = "$version" ] || fail "$name:$architecture $version is not the version installed ($wanted)"
  done <<<"$components"
  # Every Debian package a staged library or tini comes from is in the SBOM.
  for file in "$staged"/lib*/*/* "$staged"/lib*/*.so.* "$staged"/usr/bin/tini; do
    [ -f "$file" ] || continue
    original=${file#"$staged"}
    [ "$original" = /usr/bin/tini ] && original=/usr/bin/tini-static
    answer=$(dpkg -S "$original" 2>/dev/null) || answer=$(dpkg -S "/usr$original" 2>/dev/null) || { fail "no package for $original"; continue; }
    package=${answer%%:*}
    [[ $'\n'$components$'\n' == *$'\n'"$package "* ]] || fail "$package (of $original) is not in the SBOM"
  done
  pass "SBOM: $listed packages, each with its licence text and its installed version"
fi

echo "image staging tests: $failures failed"
[ "$failures" -eq 0 ]
