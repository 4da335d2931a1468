"""The build of the Python package's compiled part, for pyproject.toml's setuptools backend.

The extension module and libfpdconn are built by the project's CMake build
(the same one that makes the Debian packages): its target _fpdconn_wheel is
the module with the run path $ORIGIN, beside a copy of libfpdconn.so.0, and
both files go into the package directory of the wheel. pybind11's Python
package (python3-pybind11 on Debian) names its CMake files.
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
    """Builds fpdconn._fpdconn with CMake and places it with libfpdconn.so.0 in the package.

    FPDCONN_CMAKE_BUILD_DIR names a configured build of the project (with the
    Python package) to build in; otherwise a Release build in build_temp.
    """

    def build_extension(self, ext: Extension) -> None:
        build = os.environ.get("FPDCONN_CMAKE_BUILD_DIR")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 4))
        if not build:
            build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            options = [
                "-DCMAKE_BUILD_TYPE=Release", "-DFPD_PYTHON=ON", "-DFPD_BUILD_TESTS=OFF", "-DFPD_BUILD_BENCH=OFF",
                f"-DPython3_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            ]
            if shutil.which("ccache") and "CMAKE_CXX_COMPILER_LAUNCHER" not in os.environ:
                options.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
            subprocess.run(["cmake", "-S", ROOT, "-B", build, *options], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "_fpdconn_wheel", "-j", jobs], check=True)
        built = os.path.join(build, "python", "wheel", "fpdconn")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        module = [n for n in os.listdir(built) if n.startswith("_fpdconn") and n.endswith(".so")]
        shutil.copy2(os.path.join(built, module[0]), target)
        shutil.copy2(os.path.join(built, "libfpdconn.so.0"), os.path.dirname(target))


setup(version=_version(), ext_modules=[Extension("fpdconn._fpdconn", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
