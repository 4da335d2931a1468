#!/usr/bin/env bash
# fpdconn as a user takes it, in two forms:
#   - `cmake --install` of the release build into a fresh prefix;
#   - the Debian packages (scripts/package.sh): their contents, and a tree
#     unpacked from them with dpkg-deb -x.
# From each tree: pkg-config --cflags --libs fpdconn, both examples (the
# tree's copies) built once with find_package(fpdconn) and once with
# pkg-config, each run against the installed `fpdctl sim` on loopback
# (127.0.77.x, bounded by --duration).
# Ends with "N passed, N failed".
#
# Environment: FPD_INSTALL_TEST_BUILD_DIR (release build, default build/release), FPD_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FPD_INSTALL_TEST_BUILD_DIR:-build/release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
jobs=${FPD_JOBS:-$(nproc)}
work=$(mktemp -d /tmp/fpdconn-install-test.XXXXXX)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0; failed=0
log() { echo "test_install.sh: $*"; }
# check NAME COMMAND...: runs the command with its output in a log; a failure
# shows the log's end.
check() {
  local name=$1; shift
  local out=$work/log.$((passed + failed))
  if "$@" >"$out" 2>&1; then
    passed=$((passed + 1)); echo "ok     $name"
  else
    failed=$((failed + 1)); echo "FAILED $name"; tail -30 "$out" | sed 's/^/       /'
  fi
}
has_all() {  # LISTFILE PATH...: every path is a line of the list
  local list=$1; shift
  local p rc=0
  for p in "$@"; do grep -qxF -- "$p" "$list" || { echo "missing: $p"; rc=1; }; done
  return $rc
}

bash scripts/deps.sh
version=$(sed -nE 's/^project\(fpdconn VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
ma=$(gcc -print-multiarch)

# ---- the two trees ---------------------------------------------------------
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target fpdconn fpdctl >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; exit 1; }
prefix=$work/prefix
plib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")  # lib unless configured for /usr
check "cmake --install into a fresh prefix" cmake --install "$build" --prefix "$prefix"
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/prefix.list"
check "the prefix holds library, headers, packages, fpdctl, documents" has_all "$work/prefix.list" \
  "$plib/libfpdconn.so" "$plib/libfpdconn.so.0" "$plib/libfpdconn.so.$version" \
  include/fpdconn/FpdConnection.h include/fpdconn/Version.h \
  "$plib/cmake/fpdconn/fpdconnConfig.cmake" "$plib/cmake/fpdconn/fpdconnConfigVersion.cmake" \
  "$plib/pkgconfig/fpdconn.pc" bin/fpdctl \
  share/doc/fpdconn/README.md share/doc/fpdconn/LICENSE share/doc/fpdconn/docs/guide.md \
  share/doc/fpdconn/docs/channel-states.png share/doc/fpdconn/examples/minimal/CMakeLists.txt \
  share/doc/fpdconn/examples/frames/frames.cpp
check "the installed library keeps the SONAME libfpdconn.so.0 and exports exactly two functions" sh -c "
  readelf -d '$prefix/$plib/libfpdconn.so.$version' | grep -q 'SONAME.*\[libfpdconn.so.0\]' &&
  sh tests/api/check_exports.sh '$prefix/$plib/libfpdconn.so.$version'"
check "fpdctl --version from the prefix prints $version" sh -c "
  test \"\$('$prefix/bin/fpdctl' --version)\" = 'fpdctl $version' &&
  grep -qx '#define FPDCONN_VERSION_STRING \"$version\"' '$prefix/include/fpdconn/Version.h'"

FPD_PACKAGE_BUILD_DIR=build/package bash scripts/package.sh >"$work/package.log" 2>&1 \
  || { tail -30 "$work/package.log"; exit 1; }
debdir=$root/build/package/packages
deb=$work/deb
for f in "$debdir"/*.deb; do
  pkg=$(dpkg-deb -f "$f" Package)
  dpkg-deb --contents "$f" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$work/$pkg.list"
  dpkg-deb -x "$f" "$deb"
done
check "Debian file names" test -f "$debdir/libfpdconn0_${version}_amd64.deb" \
  -a -f "$debdir/libfpdconn-dev_${version}_amd64.deb" -a -f "$debdir/fpdconn-tools_${version}_amd64.deb"
check "libfpdconn0 holds the library with its SONAME link" has_all "$work/libfpdconn0.list" \
  "usr/lib/$ma/libfpdconn.so.0" "usr/lib/$ma/libfpdconn.so.$version" usr/share/doc/libfpdconn0/copyright
check "libfpdconn-dev holds headers, .so link, CMake and pkg-config files" has_all "$work/libfpdconn-dev.list" \
  usr/include/fpdconn/FpdConnection.h usr/include/fpdconn/Version.h "usr/lib/$ma/libfpdconn.so" \
  "usr/lib/$ma/cmake/fpdconn/fpdconnConfig.cmake" "usr/lib/$ma/cmake/fpdconn/fpdconnConfigVersion.cmake" \
  "usr/lib/$ma/pkgconfig/fpdconn.pc" usr/share/doc/libfpdconn-dev/copyright usr/share/doc/fpdconn/docs/guide.md
check "fpdconn-tools holds fpdctl" has_all "$work/fpdconn-tools.list" usr/bin/fpdctl usr/share/doc/fpdconn-tools/copyright
check "every package carries the licence, and no file is in two packages" sh -c "
  for l in '$work'/*.list; do p=\$(basename \"\$l\" .list); [ \"\$p\" = prefix ] && continue
    grep -qx \"usr/share/doc/\$p/copyright\" \"\$l\" || { echo \"\$p: no copyright\"; exit 1; }; done
  dups=\$(ls '$work'/*.list | grep -v '/prefix.list$' | xargs cat | sort | uniq -d)
  [ -z \"\$dups\" ] || { echo \"in two packages: \$dups\"; exit 1; }
  cmp -s LICENSE '$deb/usr/share/doc/libfpdconn0/copyright'"
check "libfpdconn0 stays a runtime package, libfpdconn-dev and fpdconn-tools depend on its version" sh -c "
  ! grep -q 'libfpdconn.so\$' '$work/libfpdconn0.list' &&
  ! grep -q 'libfpdconn.so.0' '$work/libfpdconn-dev.list' &&
  dpkg-deb -f '$debdir/libfpdconn-dev_${version}_amd64.deb' Depends | grep -q 'libfpdconn0 (= $version)' &&
  dpkg-deb -f '$debdir/fpdconn-tools_${version}_amd64.deb' Depends | grep -q 'libfpdconn0 (= $version)' &&
  dpkg-deb -f '$debdir/libfpdconn0_${version}_amd64.deb' Depends | grep -q 'libboost-thread'"

pcdir=$deb/usr/lib/$ma/pkgconfig
check "pkg-config --cflags --libs fpdconn in the unpacked tree" sh -c "
  flags=\$(PKG_CONFIG_LIBDIR='$pcdir' pkg-config --cflags --libs fpdconn) && echo \"\$flags\" &&
  inc=\$(echo \"\$flags\" | tr ' ' '\n' | sed -n 's/^-I//p') && lib=\$(echo \"\$flags\" | tr ' ' '\n' | sed -n 's/^-L//p') &&
  test -f \"\$inc/fpdconn/FpdConnection.h\" -a -f \"\$inc/fpdconn/Version.h\" -a -e \"\$lib/libfpdconn.so\" &&
  echo \"\$flags\" | grep -q -- '-lfpdconn' &&
  test \"\$(PKG_CONFIG_LIBDIR='$pcdir' pkg-config --modversion fpdconn)\" = '$version'"

# ---- the examples, built from each tree both ways ---------------------------
# build_example TREE PREFIX LIBDIR EXAMPLE WAY: the tree's own copy of the
# example, built; the binary's run path must name the tree's library folder,
# so it was linked against that tree.
build_example() {
  local tree=$1 pfx=$2 libdir=$3 ex=$4 way=$5 dir=$work/ex-$1-$4-$5
  local src=$pfx/share/doc/fpdconn/examples/$ex opts=(-DCMAKE_BUILD_TYPE=Release)
  if [ "$way" = pkgconfig ]; then
    opts+=(-DFPDCONN_WITH_PKGCONFIG=ON)
    PKG_CONFIG_LIBDIR=$libdir/pkgconfig cmake -S "$src" -B "$dir" "${opts[@]}"
  else
    cmake -S "$src" -B "$dir" "${opts[@]}" -DCMAKE_PREFIX_PATH="$pfx"
  fi
  cmake --build "$dir" -j"$jobs"
  readelf -d "$dir/$ex" | grep -E 'RUNPATH|RPATH' | grep -qF "$libdir"
}
trees=("prefix $prefix $prefix/$plib" "deb $deb/usr $deb/usr/lib/$ma")
for t in "${trees[@]}"; do
  read -r tree pfx libdir <<<"$t"
  for ex in minimal frames; do
    for way in find_package pkgconfig; do
      check "examples/$ex from the $tree tree with $way" build_example "$tree" "$pfx" "$libdir" "$ex" "$way"
    done
  done
done

# ---- the examples against the installed simulators ------------------------
# The prefix's fpdctl finds its library by its run path, the unpacked one by
# LD_LIBRARY_PATH. Each runs at most 60 s and is stopped when done.
"$prefix/bin/fpdctl" sim --ip 127.0.77.2 --stream 3 --size 64x64 --duration 60 --quiet >"$work/sim-minimal.log" 2>&1 &
sims+=($!)
LD_LIBRARY_PATH=$deb/usr/lib/$ma "$deb/usr/bin/fpdctl" sim --ip 127.0.77.3 --duration 60 --quiet \
  >"$work/sim-frames.log" 2>&1 &
sims+=($!)
run_minimal() {  # DIR: reply and exactly the three streamed units
  (cd "$work" && timeout 30 "$1/minimal" 127.0.77.1 127.0.77.2 47700 1) >"$work/minimal.out" 2>&1 || { cat "$work/minimal.out"; return 1; }
  cat "$work/minimal.out"
  grep -qx 'reply to Identify: yes' "$work/minimal.out" && grep -qx 'image units: 3' "$work/minimal.out"
}
run_frames() {  # DIR: every frame verified
  (cd "$work" && timeout 60 "$1/frames" 127.0.77.1 127.0.77.3 47710 10 256x256) >"$work/frames.out" 2>&1 || { cat "$work/frames.out"; return 1; }
  tail -3 "$work/frames.out"
  grep -qx 'frames: 10 verified, 0 failed, 0 dropped by the sink' "$work/frames.out"
}
for t in "${trees[@]}"; do
  read -r tree _ <<<"$t"
  for way in find_package pkgconfig; do
    check "minimal ($tree, $way) against fpdctl sim" run_minimal "$work/ex-$tree-minimal-$way"
    check "frames ($tree, $way) against fpdctl sim" run_frames "$work/ex-$tree-frames-$way"
  done
done
for pid in "${sims[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
sims=()

# ---- the Python package, when the build has it -----------------------------
# Imported by Debian's interpreter from each tree (the prefix's module finds
# its library by its run path, the unpacked one by LD_LIBRARY_PATH): a
# simulated detector, a command with its reply, one frame exact.
if grep -q '/fpdconn/__init__.py$' "$work/prefix.list"; then
  pydir=$(sed -n 's|/fpdconn/__init__.py$||p' "$work/prefix.list")
  py_smoke() {  # PYTHONPATH LD_LIBRARY_PATH IP PORT
    (cd "$work" && PYTHONPATH=$1 LD_LIBRARY_PATH=$2 timeout 60 /usr/bin/python3 -c "
import numpy, fpdconn
from fpdconn import demoformat as df
with fpdconn.Simulator('$3', width=64, height=32) as sim, \\
     fpdconn.Connection('127.0.77.1', '$3', local_port=$4, log_dir='$work', framing=fpdconn.DemoFraming()) as c:
    c.send_cmd(df.encode_command(df.IDENTIFY, 1))
    assert df.decode_command(c.next_packet(timeout=5).data).args[:2] == (64, 32)
    sim.start_stream(1)
    fa, f = df.FrameAssembler(), None
    while f is None:
        f = fa.add(c.next_unit(timeout=5))
    assert f.ok and numpy.array_equal(f.pixels, fpdconn.Simulator.render_frame(0, 64, 32))
print(fpdconn.__file__)")
  }
  check "the prefix holds the Python package" has_all "$work/prefix.list" \
    "$pydir/fpdconn/__init__.py" "$pydir/fpdconn/demo.py" "$pydir/fpdconn/__main__.py" \
    "$pydir/fpdconn/py.typed" "$pydir/fpdconn/_fpdconn.pyi"
  check "python3-fpdconn holds the package, depends on libfpdconn0 and numpy" sh -c "
    grep -q '^usr/lib/python3/dist-packages/fpdconn/_fpdconn.*\\.so\$' '$work/python3-fpdconn.list' &&
    grep -qx usr/lib/python3/dist-packages/fpdconn/__init__.py '$work/python3-fpdconn.list' &&
    dpkg-deb -f '$debdir/python3-fpdconn_${version}_amd64.deb' Depends | grep -q 'libfpdconn0 (= $version)' &&
    dpkg-deb -f '$debdir/python3-fpdconn_${version}_amd64.deb' Depends | grep -q 'python3-numpy'"
  check "import fpdconn from the prefix: a command and a frame" \
    py_smoke "$prefix/$pydir" "" 127.0.77.4 47720
  check "import fpdconn from the unpacked packages: a command and a frame" \
    py_smoke "$deb/usr/lib/python3/dist-packages" "$deb/usr/lib/$ma" 127.0.77.5 47730
fi

echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
