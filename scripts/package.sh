#!/usr/bin/env bash
# Builds the Debian packages: libfpdconn0, libfpdconn-dev, fpdconn-tools,
# python3-fpdconn (and any further install component) into
# build/package/packages, each with its -dbgsym package (.ddeb).
#
# The build (preset package, a unity build without tests) is configured for
# the system prefix /usr, so that the library lands in /usr/lib/<multiarch>,
# with Debian's build flags (dpkg-buildflags, all hardening features, -g for
# the -dbgsym packages); dependencies are computed by dpkg-shlibdeps.
#
# --build-only: configure and build, without the packages (CI builds the
# tree ahead, beside the tests). One build at a time in the tree: a second
# caller waits for the first and then finds the tree built.
#
# Environment: FPD_PACKAGE_BUILD_DIR (default build/package), FPD_JOBS
# (parallel compile jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FPD_PACKAGE_BUILD_DIR:-build/package}
case "$build" in /*) ;; *) build=$root/$build ;; esac

bash scripts/deps.sh package

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
ldflags=$(flags LDFLAGS)
mkdir -p "$build"
(
  flock 9
  cmake --preset package -B "$build" \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$build" -j"${FPD_JOBS:-$(nproc)}"
) 9>"$build.lock"
[ "${1:-}" = --build-only ] && exit 0
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls -1 "$build"/packages/*.deb "$build"/packages/*.ddeb
