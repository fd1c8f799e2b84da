"""The toolkit as other projects use it, each a small program of tests/consumers/
that runs one kernel on a headless context and checks its numbers: built on a
copy of this build installed into a temporary prefix (find_package and
pkg-config), and built from the source tree added as a subdirectory, which
must configure nothing but the library."""

import glob
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["SOURCE_DIR"]
BUILD = os.environ["GPGPU_BUILD"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CTEST = os.path.join(os.path.dirname(CMAKE), "ctest") if os.path.isabs(CMAKE) else "ctest"
CXX = os.environ.get("CXX", "c++")
CONSUMERS = os.path.join(SOURCE, "tests", "consumers")
JOBS = str(len(os.sched_getaffinity(0)))
# The programs make headless contexts, so they get no X server to fall back on.
HEADLESS_ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}


def run(args, **kwargs):
    """Runs args, failing with its output when it fails."""
    result = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(args)} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def cache_entries(build):
    """The names of the entries of a build folder's CMakeCache.txt."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return [line.split(":", 1)[0] for line in cache
                if line.strip() and not line.startswith(("#", "//"))]


class Consumers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="gpgpu-consumers-")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        cls.prefix = os.path.join(cls.work, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])

    def build_project(self, name, *options):
        """Configures and builds tests/consumers/NAME; returns its build folder."""
        build = os.path.join(self.work, name)
        run([CMAKE, "-S", os.path.join(CONSUMERS, name), "-B", build,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *options])
        run([CMAKE, "--build", build, "-j", JOBS])
        return build

    def test_find_package_on_the_installed_copy(self):
        build = self.build_project("installed", "-DCMAKE_PREFIX_PATH=" + self.prefix)
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            found = [line for line in cache if line.startswith("gpgpu_DIR:")]
        self.assertEqual(len(found), 1)
        self.assertTrue(found[0].split("=", 1)[1].startswith(self.prefix + "/"), found[0])
        run([os.path.join(build, "consumer")], env=HEADLESS_ENV)

    def test_subdirectory_configures_the_library_alone(self):
        build = self.build_project("subdirectory", "-DGPGPU_SOURCE_DIR=" + SOURCE)
        entries = cache_entries(build)
        self.assertIn("GLEW_INCLUDE_DIR", entries)  # what the library does look for
        # What only the front ends and tests look for: gpgpu-run's libpng and
        # CLI11, the benchmark's OpenMP, GoogleTest, Python, the fuzzing compiler.
        for package in ("PNG", "CLI11", "OpenMP", "GTest", "Python3", "pybind11", "CLANGXX"):
            self.assertEqual([e for e in entries if package in e], [], package)
        for folder in ("tests", "tools", "bench", "python"):
            self.assertFalse(os.path.exists(os.path.join(build, "gpgpu", folder)), folder)
        # The consumer's own testing is on; its test is the only one.
        listed = run([CTEST, "-N"], cwd=build)
        self.assertIn("Total Tests: 1\n", listed)
        run([os.path.join(build, "consumer")], env=HEADLESS_ENV)

    def test_pkg_config_command_line(self):
        pc_files = glob.glob(os.path.join(self.prefix, "**", "pkgconfig", "gpgpu.pc"),
                             recursive=True)
        self.assertEqual(len(pc_files), 1)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc_files[0]))
        flags = run(["pkg-config", "--cflags", "--libs", "gpgpu"], env=env).split()
        self.assertIn("-I" + os.path.join(self.prefix, "include"), flags)
        # A shared libgpgpu is outside the loader's path here.
        libdir = run(["pkg-config", "--variable=libdir", "gpgpu"], env=env).strip()
        program = os.path.join(self.work, "pkg_config_consumer")
        run([CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror",
             os.path.join(CONSUMERS, "pkg_config", "main.cpp"), *flags, "-Wl,-rpath," + libdir,
             "-o", program])
        run([program], env=HEADLESS_ENV)


if __name__ == "__main__":
    unittest.main()
