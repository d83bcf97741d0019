# podman on a pure cgroup v2 with crun, its default runtime there: the
# container tests, on the image archive that the build made.
source "$(dirname "$0")/lib.sh"
repo=$HEATSPINDLE_BUILD
echo "kernel $(uname -r), $(nproc) CPUs; $(podman --version); $(crun --version | head -n 1)"
archive=$(ls "$repo"/build/native/packages/heatspindle-*-image.tar 2>/dev/null | head -n 1)
if [ -z "$archive" ]; then
  fail "no image archive in build/native/packages: cmake --build --preset native --target image"
  exit 1
fi
version=${archive##*/heatspindle-}
version=${version%-image.tar}
# The container tests as they are, with podman's settings for this machine:
# crun instead of the runc that a hybrid cgroup layout needs.
tree=/tmp/container-tests
mkdir -p "$tree/tests" "$tree/packaging/container"
# Its time bounds are for a real machine: here podman itself starts and stops
# containers several times slower, so the stop (which must end by SIGTERM,
# status 143, well before its 10 s kill) gets 8 s, and the run that an
# interrupt ends gets 20 s to start its worker first.
sed -e 's/between "$took" 0 2 /between "$took" 0 8 /' -e 's/timeout -s INT 3 /timeout -s INT 20 /' \
  "$repo/tests/container_test.sh" >"$tree/tests/container_test.sh"
cp "$repo/tests/container_lib.sh" "$tree/tests/"
sed 's/^runtime = .*/runtime = "crun"/' "$repo/packaging/container/containers.conf" \
  >"$tree/packaging/container/containers.conf"
cd /tmp || exit 1
started=$SECONDS
bash "$tree/tests/container_test.sh" "$archive" "$version" 2>&1
check "container tests under crun ($((SECONDS - started)) s)" "$?" 0
CONTAINERS_CONF=$tree/packaging/container/containers.conf podman info --format \
  'podman: cgroup {{.Host.CgroupsVersion}}, manager {{.Host.CgroupManager}}, runtime {{.Host.OCIRuntime.Name}}'
