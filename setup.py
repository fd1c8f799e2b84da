"""The build step of `pip install .`: the project's CMake build makes the
package, this only drives it.

CMake already builds the pybind11 core against the library and copies the
pure-Python files, the stubs and the version beside it (python/CMakeLists.txt),
so that the build's python/gpgpu folder is the package the tests import.
build_ext configures a build of the library and that module alone (no
front ends, no tests: their dependencies are not the package's), builds the
target gpgpu_core for the interpreter running pip, and adds what that build
makes to the package (the module and _version.py); build_py copies the
package's own files as usual. Static metadata is in pyproject.toml.
"""

import os
import re
import shutil
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# Out of the developers' CMake build folders (build/, build-*/ stay theirs).
BUILD_BASE = "build-pip"


def project_version():
    """The version the CMake project declares: the package's only source of it."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r"^\s*project\s*\(\s*gpgpu\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)",
                          lists.read(), re.MULTILINE | re.IGNORECASE)
    if not found:
        raise RuntimeError("CMakeLists.txt declares no project(gpgpu VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the target gpgpu_core with CMake and adds what it makes to the package."""

    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE", "cmake")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        config = "Debug" if self.debug else "Release"
        configure = [
            cmake, "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=" + config,
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DGPGPU_BUILD_PYTHON=ON",
            "-DGPGPU_BUILD_TOOLS=OFF", "-DGPGPU_BUILD_BENCH=OFF",
            "-DGPGPU_BUILD_DEMO=OFF", "-DGPGPU_BUILD_TESTS=OFF",
            # A user's newer compiler may warn where the project's does not.
            "-DGPGPU_WERROR=OFF",
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        self.spawn(configure)
        self.spawn([cmake, "--build", build, "--target", "gpgpu_core", "--parallel", jobs])

        # What the build makes beside the sources: the module and _version.py
        # (build_py has copied the package's own files).
        built = os.path.join(build, "python", "gpgpu")
        module = self.get_ext_fullpath(ext.name)
        if not os.path.exists(os.path.join(built, os.path.basename(module))):
            raise RuntimeError("the CMake build made no %s in %s; is it for another Python?"
                               % (os.path.basename(module), built))
        os.makedirs(os.path.dirname(module), exist_ok=True)
        for name in (os.path.basename(module), "_version.py"):
            shutil.copy2(os.path.join(built, name), os.path.dirname(module))


    # An editable install (pip install -e .) builds here too and copies the
    # results into python/gpgpu: the version along with the module.
    def _version_file(self):
        return os.path.join(self.build_lib, "gpgpu", "_version.py")

    def _version_in_place(self):
        return os.path.join(self.get_finalized_command("build_py").get_package_dir("gpgpu"),
                            "_version.py")

    def copy_extensions_to_source(self):
        super().copy_extensions_to_source()
        self.copy_file(self._version_file(), self._version_in_place(), level=self.verbose)

    def get_outputs(self):
        return super().get_outputs() + [
            self._version_in_place() if self.inplace else self._version_file()]

    def get_output_mapping(self):
        mapping = super().get_output_mapping()
        if self.inplace:
            mapping[self._version_file()] = self._version_in_place()
        return mapping


# egg_info writes its folder there, which must exist first.
os.makedirs(os.path.join(ROOT, BUILD_BASE), exist_ok=True)

setup(
    version=project_version(),
    # No sources of its own: CMake builds it. Named so that build_ext runs
    # and the wheel is tagged for this platform and interpreter.
    ext_modules=[Extension("gpgpu._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
