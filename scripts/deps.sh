#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds with, when missing.
# Each argument adds a further set: fuzz (the fuzz targets), package (the
# Debian packages), windows (the Windows DLL, cross-built and run under Wine).
# As root it runs apt-get; otherwise it names the packages and stops.
set -euo pipefail
PACKAGES=(
  g++ cmake make pkg-config binutils
  libboost-system1.74-dev libboost-thread1.74-dev libboost-chrono1.74-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev zlib1g-dev libpcap-dev
  libtiff-dev nlohmann-json3-dev chromium python3-websocket
  pybind11-dev python3-dev python3-numpy python3-pytest
  python3-setuptools python3-wheel python3-pybind11 python3-build python3-venv python3-pip mypy
  iproute2
  tshark tcpdump ethtool python3
)
for set in "$@"; do
  case "$set" in
    # scripts/fuzz.sh: clang 14 with libFuzzer and its sanitizer runtimes, llvm-cov.
    fuzz) PACKAGES+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev llvm-14) ;;
    # scripts/package.sh, CPack's DEB generator: dpkg-shlibdeps, dpkg-deb and
    # dpkg-buildflags (dpkg-dev), file, readelf and objcopy (binutils) to find
    # and strip the shared objects, help2man for fpdctl's man page, lintian
    # for scripts/test_install.sh.
    package) PACKAGES+=(dpkg-dev file binutils help2man lintian) ;;
    # scripts/windows.sh: the mingw-w64 compiler, Wine, and what building
    # Boost and GoogleTest for mingw takes.
    windows) PACKAGES+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
                        libz-mingw-w64-dev googletest dpkg-dev cmake make xz-utils iproute2) ;;
    *) echo "deps.sh: unknown set '$set' (fuzz, package, windows)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "fpdconn needs these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether dumpcap may be setuid: answered beforehand (no).
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
echo "deps.sh: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
