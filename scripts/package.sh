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

bash scripts/deps.sh
# CPack's DEB generator: dpkg-shlibdeps and dpkg-deb (dpkg-dev), file and
# readelf (binutils) to find the shared objects.
PACKAGES=(dpkg-dev file binutils)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "packaging needs these Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DFPD_BUILD_TESTS=OFF -DFPD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FPD_JOBS:-$(nproc)}"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls -1 "$build"/packages/*.deb
