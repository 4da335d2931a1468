#!/usr/bin/env bash
# Builds the Debian packages: libfpdconn0, libfpdconn-dev, fpdconn-tools (and
# any further install component, e.g. python3-fpdconn) into build/package/packages.
#
# The build is configured for the system prefix /usr, so that the library
# lands in /usr/lib/<multiarch>; dependencies are computed by dpkg-shlibdeps.
#
# Environment: FPD_PACKAGE_BUILD_DIR (default build/package), FPD_JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FPD_PACKAGE_BUILD_DIR:-build/package}
case "$build" in /*) ;; *) build=$root/$build ;; esac

bash scripts/deps.sh package

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DFPD_BUILD_TESTS=OFF -DFPD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FPD_JOBS:-$(nproc)}"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls -1 "$build"/packages/*.deb
