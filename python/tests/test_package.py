"""The package as users install and check it: the wheel and `pip install .` in a fresh venv, the
module's exports, mypy --strict over the package and the documents' examples, the stubs against the runtime."""

import ast
import inspect
import os
import random
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

import fpdconn
from conftest import free_port
from fpdconn import _fpdconn

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(fpdconn.__file__).parent          # the build tree's package (PYTHONPATH)
BUILD = PACKAGE.parents[1]                       # the CMake build it belongs to
PYTHON = "/usr/bin/python3"


def _run(cmd, timeout=300, **kw):
    """cmd to its end; on time-out its whole process group (a build's compilers too) is killed."""
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True, **kw) as p:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            pytest.fail(f"{cmd} did not end in {timeout} s:\n{out[-3000:]}\n{err[-3000:]}")
    r = subprocess.CompletedProcess(cmd, p.returncode, out, err)
    assert r.returncode == 0, f"{cmd} exited {r.returncode}:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    return r


def _clean_env(preload=False, **extra):
    """The environment without the build tree's paths. A sanitizer's runtime that the suite runs
    with (LD_PRELOAD) is kept only for runs of the package itself, not for the build tools: a
    ThreadSanitizer runtime preloaded into cmake can hang it."""
    drop = ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME") + (() if preload else ("LD_PRELOAD",))
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """`python3 -m build --no-isolation` (sdist, then the wheel from it), compiling in this build tree."""
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("the package does not come from a CMake build tree")
    out = tmp_path_factory.mktemp("dist")
    _run([PYTHON, "-m", "build", "--no-isolation", "--outdir", str(out), str(ROOT)],
         env=_clean_env(FPDCONN_CMAKE_BUILD_DIR=str(BUILD)))
    wheels = list(out.glob("fpdconn-*.whl"))
    assert len(wheels) == 1 and list(out.glob("fpdconn-*.tar.gz"))
    return wheels[0]


STREAM = """
import sys, zlib, numpy as np, fpdconn
assert fpdconn.__file__.startswith(sys.prefix), fpdconn.__file__
with fpdconn.Simulator("SIM_IP", width=128, height=64, chunk=4096) as sim, \\
     fpdconn.Connection("127.0.0.1", "SIM_IP", local_port=HOST_PORT, framing=fpdconn.DemoFraming()) as conn:
    sim.start_stream(3)
    got = []
    for f in conn.frames(timeout=10.0):
        got.append((f.number, f.ok, zlib.crc32(f.pixels.tobytes())))
        if len(got) == 3:
            break
want = [(i, True, zlib.crc32(fpdconn.Simulator.render_frame(i, 128, 64).tobytes())) for i in range(3)]
assert got == want, got
print("streamed", fpdconn.__file__)
"""


@pytest.mark.parametrize("route", ["wheel", "source"])
def test_install_into_a_fresh_venv_streams_demo_frames(route, wheel, tmp_path):
    venv = tmp_path / "venv"
    # System site packages for numpy (Debian's); fpdconn itself only from the venv.
    # (Debian's pip installs into it: a venv without a pip of its own is made in a fraction of the time.)
    _run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)])
    pip = [PYTHON, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "--no-index",
           "--no-build-isolation", "-q"]
    env = _clean_env(FPDCONN_CMAKE_BUILD_DIR=str(BUILD))
    _run(pip + [str(wheel) if route == "wheel" else str(ROOT)], env=env)
    script = tmp_path / "stream.py"
    # A simulator address and a host port pair of this run's own, as the other suites take them.
    sim_ip = f"127.12.{random.randint(0, 255)}.{random.randint(1, 254)}"
    script.write_text(STREAM.replace("SIM_IP", sim_ip).replace("HOST_PORT", str(free_port())))
    r = _run([str(venv / "bin" / "python"), str(script)], cwd=tmp_path, timeout=120,
             env=_clean_env(preload=True, XDG_STATE_HOME=str(tmp_path)))
    assert "streamed " + str(venv) in r.stdout
    module = next((venv / "lib").glob("python3*/site-packages/fpdconn/_fpdconn*.so"))
    assert (module.parent / "libfpdconn.so.0").exists()
    assert "$ORIGIN" in _run(["readelf", "-d", str(module)]).stdout


def test_the_module_exports_its_entry_point_only(wheel, tmp_path):
    shutil.unpack_archive(str(wheel), str(tmp_path), "zip")
    for module in [next(PACKAGE.glob("_fpdconn*.so")), next(tmp_path.glob("fpdconn/_fpdconn*.so"))]:
        out = _run(["nm", "-D", "--defined-only", str(module)]).stdout
        assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit__fpdconn"], module


def _doc_examples(tmp_path):
    """The ```python blocks of the README and the guide, one file each."""
    files = []
    for doc in (ROOT / "README.md", ROOT / "docs" / "guide.md"):
        for i, block in enumerate(re.findall(r"```python\n(.*?)```", doc.read_text(), re.S)):
            f = tmp_path / f"{doc.stem}_{i}.py"
            f.write_text(block)
            files.append(str(f))
    return files


def test_mypy_strict_passes_on_the_package_and_the_documents_examples(tmp_path):
    examples = _doc_examples(tmp_path)
    assert len(examples) >= 4
    r = subprocess.run([PYTHON, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                        str(PACKAGE), *examples], capture_output=True, text=True, timeout=300,
                       cwd=PACKAGE.parent, env=_clean_env(MYPYPATH=str(PACKAGE.parent)))
    assert r.returncode == 0, r.stdout + r.stderr


def _runtime_params(obj):
    """The parameter names of a pybind11 function, from the signature line it documents."""
    first = (obj.__doc__ or "").splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    names, depth, current = [], 0, ""
    for ch in inside + ",":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            if current.strip():
                names.append(current.split(":")[0].strip())
            current = ""
        else:
            current += ch
    return names


def test_the_stubs_match_the_compiled_module():
    tree = ast.parse((PACKAGE / "_fpdconn.pyi").read_text())
    stub_names = set()
    for node in tree.body:
        if isinstance(node, ast.AnnAssign):
            stub_names.add(node.target.id)
        elif isinstance(node, ast.ClassDef):
            stub_names.add(node.name)
            runtime = getattr(_fpdconn, node.name)
            own = {n for n, v in vars(runtime).items() if not n.startswith("__") or n == "__init__"}
            stubbed = {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
            assert stubbed == own - {"_pybind11_conduit_v1_"}, node.name
            for f in node.body:
                if not isinstance(f, ast.FunctionDef):
                    continue
                params = [a.arg for a in f.args.args]
                if any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in f.decorator_list):
                    params = ["self"] + params  # compared with the documented form below
                    want = ["self"] + _runtime_params(getattr(runtime, f.name))
                else:
                    want = _runtime_params(getattr(runtime, f.name))
                assert params == want, f"{node.name}.{f.name}: stub {params}, module {want}"
    runtime_names = {n for n in vars(_fpdconn) if not n.startswith("__") or n == "__version__"}
    assert stub_names == runtime_names
    # Every name the package exports exists, and is what the package's own code names.
    assert all(hasattr(fpdconn, n) for n in fpdconn.__all__)
    assert inspect.signature(fpdconn.Connection.frames).parameters.keys() >= {"timeout", "pool", "shape"}
