#!/usr/bin/env bash
# fpdconn as a user takes it, in two forms:
#   - `cmake --install` of the release build into a fresh prefix;
#   - the Debian packages (scripts/package.sh): lintian over them, their
#     contents, and a tree unpacked from them with dpkg-deb -x.
# From each tree: pkg-config --cflags --libs fpdconn, both examples (the
# tree's copies) built once with find_package(fpdconn) and once with
# pkg-config by the commands of their READMEs, each run against the tree's
# `fpdctl sim` on loopback (127.0.77.x, bounded by --duration); the relative
# links of the installed documents.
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
debversion=$version-$(sed -nE 's/^set\(FPD_DEBIAN_REVISION ([0-9]+)\)/\1/p' cmake/Install.cmake)
ma=$(gcc -print-multiarch)

# ---- the two trees ---------------------------------------------------------
[ -f "$build/CMakeCache.txt" ] || cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target fpdconn fpdctl >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; exit 1; }
prefix=$work/prefix
plib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")  # lib unless configured for /usr
check "cmake --install into a fresh prefix" cmake --install "$build" --prefix "$prefix"
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/prefix.list"
check "the prefix holds library, headers, packages, fpdctl, documents" has_all "$work/prefix.list" \
  "$plib/libfpdconn.so" "$plib/libfpdconn.so.0" "$plib/libfpdconn.so.$version" \
  include/fpdconn/FpdConnection.h include/fpdconn/FpdViewFraming.h include/fpdconn/Version.h \
  "$plib/cmake/fpdconn/fpdconnConfig.cmake" "$plib/cmake/fpdconn/fpdconnConfigVersion.cmake" \
  "$plib/pkgconfig/fpdconn.pc" bin/fpdctl \
  share/doc/fpdconn/README.md share/doc/fpdconn/LICENSE share/doc/fpdconn/docs/guide.md \
  share/doc/fpdconn/docs/channel-states.png share/doc/fpdconn/examples/minimal/CMakeLists.txt \
  share/doc/fpdconn/examples/frames/frames.cpp share/doc/fpdconn/examples/framing/framing.c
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
check "Debian file names" test -f "$debdir/libfpdconn0_${debversion}_amd64.deb" \
  -a -f "$debdir/libfpdconn-dev_${debversion}_amd64.deb" -a -f "$debdir/fpdconn-tools_${debversion}_amd64.deb"
# lintian: no error and no warning; each informational tag left is listed in
# the README's table with its reason.
run_lintian() {
  local out=$work/lintian.out rc=0 tag
  lintian --display-info --fail-on error,warning "$debdir"/*.deb >"$out" 2>&1 || rc=$?
  grep -v '^running with root privileges' "$out" || true
  [ $rc -eq 0 ] || { echo "lintian exit status $rc"; return 1; }
  for tag in $(sed -nE 's/^I: [^:]+: ([a-z0-9-]+).*/\1/p' "$out" | sort -u); do
    grep -q "^| \`$tag\` |" README.md || { echo "info tag $tag: not listed in the README"; rc=1; }
  done
  return $rc
}
check "lintian over the packages: no error, no warning, the info tags listed in the README" run_lintian
check "libfpdconn0: Multi-Arch: same, the ldconfig trigger and no maintainer scripts, a symbols file" sh -c "
  f='$debdir/libfpdconn0_${debversion}_amd64.deb'
  test \"\$(dpkg-deb -f \"\$f\" Multi-Arch)\" = same &&
  dpkg-deb -I \"\$f\" triggers | grep -qx 'activate-noawait ldconfig' &&
  ! dpkg-deb -I \"\$f\" postinst >/dev/null 2>&1 && ! dpkg-deb -I \"\$f\" postrm >/dev/null 2>&1 &&
  dpkg-deb -I \"\$f\" symbols | grep -q '^ CreateFpdConnectionObj@Base'"
# debug_link PACKAGE FILE: FILE of the package is stripped, and the package's
# -dbgsym holds the debug information under FILE's build id.
debug_link() {
  local id dbg=$work/dbgsym-$1
  id=$(readelf -n "$deb/$2" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || { echo "$2: no build id"; return 1; }
  ! readelf -S "$deb/$2" | grep -q '\.debug_info' || { echo "$2: not stripped"; return 1; }
  dpkg-deb -x "$debdir/$1-dbgsym_${debversion}_amd64.ddeb" "$dbg"
  readelf -S "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" | grep -q '\.debug_info'
}
check "libfpdconn0 holds the library with its SONAME link" has_all "$work/libfpdconn0.list" \
  "usr/lib/$ma/libfpdconn.so.0" "usr/lib/$ma/libfpdconn.so.$version" usr/share/doc/libfpdconn0/copyright
check "libfpdconn-dev holds headers, .so link, CMake and pkg-config files" has_all "$work/libfpdconn-dev.list" \
  usr/include/fpdconn/FpdConnection.h usr/include/fpdconn/FpdViewFraming.h usr/include/fpdconn/Version.h \
  "usr/lib/$ma/libfpdconn.so" \
  "usr/lib/$ma/cmake/fpdconn/fpdconnConfig.cmake" "usr/lib/$ma/cmake/fpdconn/fpdconnConfigVersion.cmake" \
  "usr/lib/$ma/pkgconfig/fpdconn.pc" usr/share/doc/libfpdconn-dev/copyright usr/share/doc/libfpdconn-dev/docs/guide.md \
  usr/share/doc/libfpdconn-dev/README.md usr/share/doc/libfpdconn-dev/examples/frames/README.md
check "fpdconn-tools holds fpdctl and its man page" has_all "$work/fpdconn-tools.list" usr/bin/fpdctl \
  usr/share/doc/fpdconn-tools/copyright usr/share/man/man1/fpdctl.1.gz
check "fpdctl.1 is fpdctl's page of this version, with its commands" sh -c "
  zcat '$deb/usr/share/man/man1/fpdctl.1.gz' | grep -q '^\.TH FPDCTL \"1\" \"[^\"]*\" \"fpdctl $version\"' &&
  zcat '$deb/usr/share/man/man1/fpdctl.1.gz' | grep -q 'simulated detector'"
debug_links() {
  debug_link libfpdconn0 "usr/lib/$ma/libfpdconn.so.$version" && debug_link fpdconn-tools usr/bin/fpdctl
}
check "the binaries stripped, their debug information in the -dbgsym packages" debug_links
check "every package carries the licence and its changelog, and no file is in two packages" sh -c "
  for l in '$work'/*.list; do p=\$(basename \"\$l\" .list); [ \"\$p\" = prefix ] && continue
    grep -qx \"usr/share/doc/\$p/copyright\" \"\$l\" || { echo \"\$p: no copyright\"; exit 1; }
    zcat \"$deb/usr/share/doc/\$p/changelog.Debian.gz\" | head -1 | grep -qF \"fpdconn ($debversion)\" ||
      { echo \"\$p: no changelog of $debversion\"; exit 1; }; done
  dups=\$(ls '$work'/*.list | grep -v '/prefix.list$' | xargs cat | sort | uniq -d)
  [ -z \"\$dups\" ] || { echo \"in two packages: \$dups\"; exit 1; }
  cmp -s LICENSE '$deb/usr/share/doc/libfpdconn0/copyright'"
check "libfpdconn0 stays a runtime package, libfpdconn-dev and fpdconn-tools depend on its version" sh -c "
  ! grep -q 'libfpdconn.so\$' '$work/libfpdconn0.list' &&
  ! grep -q 'libfpdconn.so.0' '$work/libfpdconn-dev.list' &&
  dpkg-deb -f '$debdir/libfpdconn-dev_${debversion}_amd64.deb' Depends | grep -q 'libfpdconn0 (= $debversion)' &&
  dpkg-deb -f '$debdir/fpdconn-tools_${debversion}_amd64.deb' Depends | grep -q 'libfpdconn0 (= $debversion)' &&
  dpkg-deb -f '$debdir/libfpdconn0_${debversion}_amd64.deb' Depends | grep -q 'libboost-thread'"

pcdir=$deb/usr/lib/$ma/pkgconfig
check "the packages' pkg-config file names plain system paths" sh -c "
  test \"\$(PKG_CONFIG_LIBDIR='$pcdir' pkg-config --cflags --libs fpdconn | xargs)\" = -lfpdconn &&
  ! grep -q pcfiledir '$pcdir/fpdconn.pc'"
check "fpdctl --version from the unpacked tree, by its run path" sh -c "
  test \"\$(env -u LD_LIBRARY_PATH '$deb/usr/bin/fpdctl' --version)\" = 'fpdctl $version'"
check "pkg-config --cflags --libs fpdconn in the unpacked tree (PKG_CONFIG_SYSROOT_DIR)" sh -c "
  flags=\$(PKG_CONFIG_SYSROOT_DIR='$deb' PKG_CONFIG_LIBDIR='$pcdir' pkg-config --cflags --libs fpdconn) && echo \"\$flags\" &&
  inc=\$(echo \"\$flags\" | tr ' ' '\n' | sed -n 's/^-I//p') && lib=\$(echo \"\$flags\" | tr ' ' '\n' | sed -n 's/^-L//p') &&
  test -f \"\$inc/fpdconn/FpdConnection.h\" -a -f \"\$inc/fpdconn/Version.h\" -a -e \"\$lib/libfpdconn.so\" &&
  echo \"\$flags\" | grep -q -- '-lfpdconn' &&
  test \"\$(PKG_CONFIG_LIBDIR='$pcdir' pkg-config --modversion fpdconn)\" = '$version'"
# links_hold DOCDIR: every relative link of the Markdown files there names a
# file or folder of the installed tree.
links_hold() {
  local md target rc=0
  while IFS= read -r md; do
    for target in $(grep -oE '\]\([^)#]+' "$md" | sed 's/^](//' | grep -vE '^[a-z]+:'); do
      [ -e "$(dirname "$md")/$target" ] || { echo "${md#"$1"/}: dead link $target"; rc=1; }
    done
  done < <(find "$1" -name '*.md')
  return $rc
}
check "the installed documents' links hold (prefix)" links_hold "$prefix/share/doc/fpdconn"
check "the installed documents' links hold (packages)" links_hold "$deb/usr/share/doc/libfpdconn-dev"

# ---- the examples, built from each tree both ways ---------------------------
# build_example TREE PREFIX LIBDIR DOCDIR EXAMPLE WAY: a copy of the tree's
# example, configured by the README's first (find_package) or second
# (pkg-config) cmake line with PREFIX put in, and built by its build line;
# the unpacked packages with PKG_CONFIG_SYSROOT_DIR, as the README says. The
# binary's run path must name the tree's library folder, so it was linked
# against that tree.
build_example() (
  tree=$1 pfx=$2 libdir=$3 ex=$5 way=$6 dir=$work/ex-$1-$5-$6 n=1
  rm -rf "$dir"; cp -r "$4/examples/$ex" "$dir"
  [ "$way" = pkgconfig ] && n=2
  # The README's first sh block, without comments; PREFIX replaced.
  awk '/^```sh$/ { on = 1; next } /^```$/ { if (on) exit } on' "$dir/README.md" |
    sed -e 's/ *#.*$//' -e "s|\\bPREFIX\\b|$pfx|g" >"$dir/readme.sh"
  line=$(grep '^cmake -S' "$dir/readme.sh" | sed -n "${n}p")
  case "$way:$line" in find_package:*WITH_PKGCONFIG*|pkgconfig:|find_package:) echo "no $way line: $line"; return 1 ;; esac
  if [ "$tree" = deb ]; then export PKG_CONFIG_SYSROOT_DIR=${pfx%/usr}; else unset PKG_CONFIG_SYSROOT_DIR; fi
  cd "$dir" && echo "$line" && eval "$line" && grep '^cmake --build' readme.sh | sh -ex
  if [ "$ex" = framing ]; then  # a plug-in: the headers only, no library
    test -f "$dir/build/libexample_framing.so"
  else
    readelf -d "$dir/build/$ex" | grep -E 'RUNPATH|RPATH' | grep -qF "$libdir"
  fi
)
trees=("prefix $prefix $prefix/$plib $prefix/share/doc/fpdconn" "deb $deb/usr $deb/usr/lib/$ma $deb/usr/share/doc/libfpdconn-dev")
for t in "${trees[@]}"; do
  read -r tree pfx libdir docdir <<<"$t"
  for ex in minimal frames framing; do
    for way in find_package pkgconfig; do
      check "examples/$ex from the $tree tree with $way, as its README says" \
        build_example "$tree" "$pfx" "$libdir" "$docdir" "$ex" "$way"
    done
  done
done

# ---- the examples against the installed simulators ------------------------
# Each tree's fpdctl finds its library by its run path. Each runs at most
# 60 s and is stopped when done.
"$prefix/bin/fpdctl" sim --ip 127.0.77.2 --stream 3 --size 64x64 --duration 60 --quiet >"$work/sim-minimal.log" 2>&1 &
sims+=($!)
"$deb/usr/bin/fpdctl" sim --ip 127.0.77.3 --duration 60 --quiet \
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
    check "minimal ($tree, $way) against fpdctl sim" run_minimal "$work/ex-$tree-minimal-$way/build"
    check "frames ($tree, $way) against fpdctl sim" run_frames "$work/ex-$tree-frames-$way/build"
  done
done
for pid in "${sims[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
sims=()

# The framing plug-in of each tree, loaded by the installed `fpdctl view
# --sim` for 2 s: every frame it finds complete.
run_framing() {  # PLUGIN IP
  (cd "$work" && timeout 30 "$prefix/bin/fpdctl" view --sim --sim-ip "$2" --http 127.0.0.1:0 --duration 2 \
     --size 256x256 --quiet-sim --log-dir "$work" --out "$work" --framing "$1") >"$work/framing.out" 2>&1 \
    || { cat "$work/framing.out"; return 1; }
  cat "$work/framing.out"
  grep -q "framing 'example' from" "$work/framing.out" &&
    grep -qE 'closed; [1-9][0-9]* frames complete, 0 failed, 0 incomplete, 0 missed' "$work/framing.out"
}
check "framing plug-in (prefix) in fpdctl view" run_framing "$work/ex-prefix-framing-find_package/build/libexample_framing.so" 127.0.77.6
check "framing plug-in (deb) in fpdctl view" run_framing "$work/ex-deb-framing-pkgconfig/build/libexample_framing.so" 127.0.77.7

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
    dpkg-deb -f '$debdir/python3-fpdconn_${debversion}_amd64.deb' Depends | grep -q 'libfpdconn0 (= $debversion)' &&
    dpkg-deb -f '$debdir/python3-fpdconn_${debversion}_amd64.deb' Depends | grep -q 'python3-numpy'"
  check "import fpdconn from the prefix: a command and a frame" \
    py_smoke "$prefix/$pydir" "" 127.0.77.4 47720
  check "import fpdconn from the unpacked packages: a command and a frame" \
    py_smoke "$deb/usr/lib/python3/dist-packages" "$deb/usr/lib/$ma" 127.0.77.5 47730
fi

echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
