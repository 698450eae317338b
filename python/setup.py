"""pip install --no-build-isolation ./python

Builds the extension module with the project's CMake build (the C++ core
lives one folder up) for the Python that runs pip, and installs the
package kernel_trainers.  Needs cmake, a C++20 compiler, pybind11-dev and
Debian's setuptools; no network."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
            "-DKT_BUILD_TESTS=OFF", "-DKT_BUILD_BENCHMARKS=OFF", "-DKT_BUILD_OCTAVE=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ])
        jobs = str(min(8, os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "kt_python_core", "-j", jobs])
        built = next((build_dir / "python" / "kernel_trainers").glob("_core*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="kernel_trainers",
    version="0.1.0",
    description="Least-squares kernel machines with a Gaussian kernel, as scikit-learn estimators",
    packages=["kernel_trainers"],
    ext_modules=[Extension("kernel_trainers._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"estimators": ["scikit-learn"]},
    zip_safe=False,
)
