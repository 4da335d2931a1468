"""The build of the Python package's compiled part, for pyproject.toml's setuptools backend.

The extension module and libfpdconn are built by the project's CMake build
(the same one that makes the Debian packages), configured for a wheel
(FPD_PY_WHEEL=ON): its install step gives the module the run path $ORIGIN,
and both files go into the package directory of the wheel. pybind11's
Python package (python3-pybind11 on Debian) names its CMake files.
"""

import os
import re
import shutil
import subprocess
import sys

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(fpdconn VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    """Builds fpdconn._fpdconn with CMake and places it with libfpdconn.so.0 in the package."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        options = [
            "-DCMAKE_BUILD_TYPE=Release", "-DFPD_PYTHON=ON", "-DFPD_PY_WHEEL=ON",
            "-DFPD_BUILD_TESTS=OFF", "-DFPD_BUILD_BENCH=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        ]
        if shutil.which("ccache") and "CMAKE_CXX_COMPILER_LAUNCHER" not in os.environ:
            options.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 4))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, *options], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "_fpdconn", "-j", jobs], check=True)
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", stage], check=True)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        package = os.path.join(stage, "fpdconn")
        module = [n for n in os.listdir(package) if n.startswith("_fpdconn") and n.endswith(".so")]
        shutil.copy2(os.path.join(package, module[0]), target)
        shutil.copy2(os.path.join(package, "libfpdconn.so.0"), os.path.dirname(target))


setup(version=_version(), ext_modules=[Extension("fpdconn._fpdconn", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
