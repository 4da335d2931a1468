#!/usr/bin/env bash
# Cross-builds fpdconn.dll for Windows x64 with Debian's mingw-w64 and runs
# the Windows tests under Wine.
#
#   1. installs the Debian packages it needs (as root; otherwise names them);
#   2. builds Boost 1.74 (system, thread, chrono; cmake/boost-mingw) and
#      GoogleTest for mingw once per machine into a cache, keyed by compiler
#      and recipe;
#   3. configures (preset mingw: cmake/mingw-w64-x86_64.cmake) and builds
#      fpdconn.dll, its import library, fpdctl.exe and the Windows tests into
#      build/windows;
#   4. packs fpdconn-<version>-win64.zip (the DLL, its .def and import
#      library, the headers, README and LICENSE) and checks it as unpacked;
#   5. runs the tests through ctest (preset mingw) under Wine in a fresh
#      prefix of the build folder, headless, and ends with "N passed, N
#      failed" (the zip's checks counted in); the exit status is ctest's and
#      the zip's.
#
#   scripts/windows.sh               all of it
#   scripts/windows.sh --build-only  steps 1-3, with the end-to-end test
#                                    pointed at build/release's fpdctl,
#                                    which it neither builds nor needs
#   scripts/windows.sh --deps-only   steps 1-2
#
# Environment: FPD_WIN_CACHE
# (default /var/cache/fpdconn as root, ~/.cache/fpdconn otherwise),
# FPD_WIN_HOST_BUILD_DIR (Linux build holding the detector simulator for the
# end-to-end test, default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
jobs=${FPD_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
cxx=$triplet-g++-posix

log() { echo "windows.sh: $*"; }

# ---- 1. packages ----------------------------------------------------------
bash scripts/deps.sh windows

# ---- 2. Boost and GoogleTest for mingw, cached ----------------------------
if [ -n "${FPD_WIN_CACHE:-}" ]; then
  cache=$FPD_WIN_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/fpdconn
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/fpdconn
fi
case "$cache" in /*) ;; *) cache=$root/$cache ;; esac
mkdir -p "$cache"

# The cache entry's name carries everything its contents depend on, so an
# entry is never used for another compiler or recipe. Entries are built in a
# scratch folder and renamed into place when complete, under a lock, so that
# a broken or concurrent build never leaves a half entry behind.
compiler_id=$("$cxx" --version | head -1)
boost_recipe=$root/cmake/boost-mingw
toolchain=$root/cmake/mingw-w64-x86_64.cmake
key=$(cat <(printf '%s\n' "$compiler_id" "recipe 2") "$boost_recipe"/* "$toolchain" | sha256sum | cut -c1-16)
boost_prefix=$cache/boost-1.74-mingw-$key
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_key=$(printf '%s\n' "$compiler_id" "$gtest_version" "recipe 1" | sha256sum | cut -c1-16)
gtest_prefix=$cache/googletest-mingw-$gtest_key

ensure_deb_src() {  # enables Debian's source entries, which apt-get source needs
  apt-cache showsrc boost1.74 2>/dev/null | grep -q '^Package: boost1.74' && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt-get source boost1.74 needs deb-src entries; as root, this script adds them" >&2
    exit 1
  fi
  log "enabling Debian source entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/fpdconn-deb-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/fpdconn-deb-src.list
  fi
  apt-get update -qq
}

build_boost() {  # into $1
  local out=$1 work
  work=$(mktemp -d "$cache/boost-work.XXXXXX")
  ensure_deb_src
  log "building Boost 1.74 for mingw (once per machine) in $work"
  (cd "$work" && apt-get source -qq boost1.74 >source.log 2>&1) || { cat "$work/source.log" >&2; exit 1; }
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'boost1.74-*' | head -1)
  # The three libraries and the headers by cmake/boost-mingw (Boost's own
  # build tool would first have to be built, and then scans every header).
  cmake -S "$boost_recipe" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBOOST_SOURCE="$src" -DCMAKE_INSTALL_PREFIX="$work/prefix" >"$work/build.log" 2>&1 &&
    cmake --build "$work/build" -j"$jobs" >>"$work/build.log" 2>&1 &&
    cmake --install "$work/build" >>"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
  test -f "$work/prefix/lib/libboost_thread.a"
  test -f "$work/prefix/lib/cmake/Boost-1.74.0/BoostConfig.cmake"
  touch "$work/prefix/.complete"
  mv "$work/prefix" "$out"
  rm -rf "$work"
}

build_gtest() {  # into $1
  local out=$1 work
  work=$(mktemp -d "$cache/gtest-work.XXXXXX")
  log "building GoogleTest for mingw (once per machine)"
  cmake -S /usr/src/googletest -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/prefix" >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log" >&2; exit 1; }
  cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >/dev/null
  touch "$work/prefix/.complete"
  mv "$work/prefix" "$out"
  rm -rf "$work"
}

(
  flock 9
  [ -f "$boost_prefix/.complete" ] || { rm -rf "$boost_prefix"; build_boost "$boost_prefix"; }
  [ -f "$gtest_prefix/.complete" ] || { rm -rf "$gtest_prefix"; build_gtest "$gtest_prefix"; }
) 9>"$cache/.lock"
log "Boost: $boost_prefix"
log "GoogleTest: $gtest_prefix"
[ "${1:-}" != --deps-only ] || exit 0

# ---- 3. Wine prefix, configure, build -------------------------------------
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=$build/wineprefix
mkdir -p "$build"
# A fresh prefix per run; its server is ours, and stops when we are done.
if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; fi
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot --init >/dev/null 2>&1 || true
wineserver -w

# The end-to-end test talks to the Linux-built detector simulator.
host_build=${FPD_WIN_HOST_BUILD_DIR:-build/release}
case "$host_build" in /*) ;; *) host_build=$root/$host_build ;; esac
host_sim=
if [ "${1:-}" = --build-only ] && [ -f "$root/tools/CMakeLists.txt" ]; then
  host_sim=$host_build/tools/fpdctl/fpdctl
elif [ -f "$root/tools/CMakeLists.txt" ]; then
  bash scripts/deps.sh
  [ -f "$host_build/CMakeCache.txt" ] || cmake --preset release -B "$host_build" >/dev/null
  if cmake --build "$host_build" -j"$jobs" --target fpdctl >"$build/host-build.log" 2>&1; then
    host_sim=$(find "$host_build" -type f -name fpdctl -perm -u+x | head -1)
  else
    log "the Linux fpdctl did not build (see $build/host-build.log); no end-to-end test"
  fi
fi

cmake --preset mingw -DFPD_MINGW_PREFIXES="$boost_prefix;$gtest_prefix" -DFPD_HOST_FPDCTL="$host_sim" >/dev/null
cmake --build --preset mingw -j"$jobs"
[ "${1:-}" != --build-only ] || exit 0

# ---- 4. the zip for Windows users --------------------------------------------
#   fpdconn-<version>-win64/README.md, LICENSE
#   fpdconn-<version>-win64/bin/fpdconn.dll
#   fpdconn-<version>-win64/lib/libfpdconn.dll.a, fpdconn.def
#   fpdconn-<version>-win64/bin/fpdctl.exe (the tool: demo, sim, connect, view)
#   fpdconn-<version>-win64/include/fpdconn/FpdConnection.h, FpdViewFraming.h, Version.h
version=$(sed -nE 's/^project\(fpdconn VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
zipname=fpdconn-$version-win64
zip=$build/$zipname.zip
rm -rf "$build/zip" "$zip"
for c in runtime dev; do cmake --install "$build" --prefix "$build/zip/install" --component $c >/dev/null; done
stage=$build/zip/$zipname
mkdir -p "$stage/bin" "$stage/lib" "$stage/include"
cp README.md LICENSE "$stage/"
cp "$build/zip/install/bin/fpdconn.dll" "$build/tools/fpdctl/fpdctl.exe" "$stage/bin/"
cp "$build/zip/install/lib/libfpdconn.dll.a" "$build/zip/install/lib/fpdconn.def" "$stage/lib/"
cp -r "$build/zip/install/include/fpdconn" "$stage/include/"
(cd "$build/zip" && cmake -E tar cf "$zip" --format=zip "$zipname")
log "zip: $zip"
# Checked as a user gets it: unpacked afresh, exactly the files above, and
# the DLL inside exports exactly the two functions.
zip_checks=0; zip_failed=0
zip_check() {  # name, command...
  local name=$1; shift
  zip_checks=$((zip_checks + 1))
  if "$@" >"$build/zip/check.log" 2>&1; then echo "ok     zip: $name"
  else zip_failed=$((zip_failed + 1)); echo "FAILED zip: $name"; cat "$build/zip/check.log"; fi
}
unpacked=$build/zip/unpacked
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
zip_check "holds exactly the DLL, fpdctl.exe, .def, import library, headers, README and LICENSE" sh -c "
  test \"\$(cd '$unpacked' && find . -type f | sort | tr '\n' ' ')\" = \
  './$zipname/LICENSE ./$zipname/README.md ./$zipname/bin/fpdconn.dll ./$zipname/bin/fpdctl.exe ./$zipname/include/fpdconn/FpdConnection.h ./$zipname/include/fpdconn/FpdViewFraming.h ./$zipname/include/fpdconn/Version.h ./$zipname/lib/fpdconn.def ./$zipname/lib/libfpdconn.dll.a '"
zip_check "its DLL exports exactly the two functions" \
  sh tests/windows/check_dll.sh "$triplet-objdump" "$unpacked/$zipname/bin/fpdconn.dll"
zip_check "its Version.h names $version" \
  grep -qx "#define FPDCONN_VERSION_STRING \"$version\"" "$unpacked/$zipname/include/fpdconn/Version.h"

# ---- 5. tests under Wine ---------------------------------------------------
# An address of an adapter with carrier, for the link probe's adapter test.
FPD_TEST_ADAPTER_IP=$(ip -4 -o addr show up 2>/dev/null | awk '$2 != "lo" {split($4, a, "/"); print a[1]; exit}' || true)
if [ -n "$FPD_TEST_ADAPTER_IP" ]; then export FPD_TEST_ADAPTER_IP; fi
rc=0
rm -f "$build/ctest.xml"
ctest --preset mingw -j"$jobs" --output-junit ctest.xml || rc=$?
read -r all failed < <(/usr/bin/python3 -c '
import sys, xml.etree.ElementTree as ET
s = ET.parse(sys.argv[1]).getroot()
print(s.get("tests", 0), int(s.get("failures", 0)) + int(s.get("errors", 0)))' "$build/ctest.xml" 2>/dev/null) || { all=0; failed=1; }
[ $rc -eq 0 ] || [ "$failed" -gt 0 ] || failed=$((failed + 1))
all=$((all + zip_checks)); failed=$((failed + zip_failed))
echo "$((all - failed)) passed, ${failed} failed"
[ $rc -eq 0 ] && [ "$zip_failed" -eq 0 ]
