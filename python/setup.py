"""pip install --no-build-isolation ./python
pip wheel --no-build-isolation --no-deps ./python

Builds the extension module with the project's CMake build (the C++ core
lives one folder up) for the Python that runs pip, and installs the
package kernel_trainers, or writes its wheel.  Needs cmake, a C++20
compiler, pybind11-dev and Debian's setuptools and wheel; no network.

The version is the CMake project's, read from the root CMakeLists.txt: the
build needs that tree anyway, and the extension module compiled from it
reports the same string as kernel_trainers.__version__."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    cmake_lists = ROOT / "CMakeLists.txt"
    try:
        text = cmake_lists.read_text(encoding="utf-8")
    except OSError as error:
        sys.exit(f"kernel_trainers: the project's CMakeLists.txt is needed one folder up: {error}")
    match = re.search(r"^project\(\s*kernel_trainers\s+VERSION\s+([0-9][0-9.]*)\b", text, re.MULTILINE)
    if match is None:
        sys.exit(f"kernel_trainers: no 'project(kernel_trainers VERSION ...)' in {cmake_lists}")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
            "-DKT_BUILD_TESTS=OFF", "-DKT_BUILD_BENCHMARKS=OFF", "-DKT_BUILD_OCTAVE=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "kt_python_core", "-j", jobs])
        built = next((build_dir / "python" / "kernel_trainers").glob("_core*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="kernel_trainers",
    version=project_version(),
    description="Least-squares kernel machines with a Gaussian kernel, as scikit-learn estimators",
    long_description=(HERE / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    license="BSD-3-Clause",
    license_files=["COPYING"],
    classifiers=[
        "Development Status :: 4 - Beta",
        "Intended Audience :: Science/Research",
        "License :: OSI Approved :: BSD License",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3 :: Only",
        "Topic :: Scientific/Engineering :: Artificial Intelligence",
        "Topic :: Scientific/Engineering :: Mathematics",
    ],
    packages=["kernel_trainers"],
    ext_modules=[Extension("kernel_trainers._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"estimators": ["scikit-learn"]},
    zip_safe=False,
)
