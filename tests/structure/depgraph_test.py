#!/usr/bin/python3
"""The layering check over scratch trees: each case a few files below src/,
the exit status the check must give and a text its report must hold."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "depgraph.py"

# A clean base: connection -> image -> wire, support -> platform.
BASE = {
    "src/connection/Conn.h": '#include "image/Image.h"\n#include "support/Log.h"\n',
    "src/image/Image.h": '#include "wire/Packets.h"\n#include "ImageRing.h"\n',
    "src/image/ImageRing.h": "",
    "src/wire/Packets.h": "#include <cstdint>\n",
    "src/support/Log.h": '#include "platform/Platform.h"\n#include "fpdconn/FpdConnection.h"\n',
    "src/platform/Platform.h": "",
}

CASES = [
    ("the base tree", {}, 0, "0 against the layering"),
    ("a back-arrow by the include root", {"src/image/Reconnect.cpp": '#include "connection/Conn.h"\n'},
     1, "src/image includes src/connection"),
    ("a back-arrow by a relative path", {"src/image/Reconnect.cpp": '#include "../connection/Conn.h"\n'},
     1, "src/image includes src/connection"),
    ("a relative path within the lower layers", {"src/support/Timer.cpp": '#include "../platform/Platform.h"\n'},
     0, "0 against the layering"),
    ("an arrow between channels", {"src/supervision/Sup.h": "",
                                   "src/image/Watch.cpp": '#include "../supervision/Sup.h"\n'},
     1, "src/image includes src/supervision"),
    ("a folder without a layer", {"src/extras/Extra.cpp": '#include "connection/Conn.h"\n'},
     1, "src/extras has no layer"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**BASE, **files}.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        r = subprocess.run([sys.executable, str(CHECK), "--root", root, "--check"],
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr


def main():
    failed = 0
    for what, files, want_rc, want_text in CASES:
        rc, out = run(files)
        ok = rc == want_rc and want_text in out
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what}: exit {rc}" + ("" if ok else f", wanted {want_rc} and '{want_text}'\n{out}"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
