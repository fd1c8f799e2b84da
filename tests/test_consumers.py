"""The toolkit as other projects use it, each a small program of tests/consumers/
that runs one kernel on a headless context and checks its numbers: built on a
copy of this build installed into a temporary prefix (find_package and
pkg-config), built from the source tree added as a subdirectory, which must
configure nothing but the library, and the Python package installed by pip
into a virtual environment from a copy of the source tree. The copy that
cmake --install makes of the Python package must be in the folder the
interpreter searches for that prefix."""

import glob
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import types

import pytest

from headless import headless_env

SOURCE = os.environ["SOURCE_DIR"]
BUILD = os.environ["GPGPU_BUILD"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CTEST = os.path.join(os.path.dirname(CMAKE), "ctest") if os.path.isabs(CMAKE) else "ctest"
CXX = os.environ.get("CXX", "c++")
CONSUMERS = os.path.join(SOURCE, "tests", "consumers")
JOBS = str(len(os.sched_getaffinity(0)))
# A Python program outside this tree finds the package only where its
# interpreter looks: nothing of PYTHONPATH.
PYTHON_ENV = headless_env("PYTHONPATH", "PYTHONHOME")


def run(args, timeout=300, **kwargs):
    """Runs args, failing with its output when it fails."""
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(args)} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def cache_entries(build):
    """The names of the entries of a build folder's CMakeCache.txt."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return [line.split(":", 1)[0] for line in cache
                if line.strip() and not line.startswith(("#", "//"))]


def cache_value(build, name):
    """The value of one entry of a build folder's CMakeCache.txt."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.split(":", 1)[0] == name:
                return line.rstrip("\n").split("=", 1)[1]
    raise KeyError(name)


def site_folder(prefix):
    """The folder, relative to `prefix`, where this interpreter (the one the
    build's module is for) looks for packages installed under it: its
    install scheme's platlib, taken from the scheme's data folder, which is
    the prefix ({base} upstream, {base}/local in Debian's posix_local: so
    lib/python3.X/dist-packages for /usr/local). Debian's own /usr has its
    packages' scheme."""
    scheme = sysconfig.get_default_scheme()
    if (os.path.normpath(prefix) == os.path.normpath(sys.base_prefix)
            and sys.prefix == sys.base_prefix and "deb_system" in sysconfig.get_scheme_names()):
        scheme = "deb_system"
    paths = sysconfig.get_paths(scheme, vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(paths["platlib"], paths["data"])


def search_path(python):
    """sys.path of a fresh `python`, run as a user runs it: no PYTHONPATH."""
    return run([python, "-c", "import sys; print('\\n'.join(sys.path))"], env=PYTHON_ENV,
               cwd=tempfile.gettempdir()).splitlines()


def copy_source(destination):
    """The source tree as a fresh checkout has it: no build folders, no Git."""
    def skipped(folder, names):
        top = os.path.samefile(folder, SOURCE)
        return [n for n in names if n in ("__pycache__", ".git") or n.endswith(".egg-info")
                or (top and n.startswith("build"))]
    shutil.copytree(SOURCE, destination, ignore=skipped, symlinks=True)


@pytest.fixture(scope="module")
def installed():
    """A scratch folder (work) with this build installed into its prefix folder."""
    work = tempfile.mkdtemp(prefix="gpgpu-consumers-")
    try:
        prefix = os.path.join(work, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", prefix])
        yield types.SimpleNamespace(work=work, prefix=prefix)
    finally:
        shutil.rmtree(work)


class TestConsumers:
    """The programs make headless contexts (the headless fixture's environment), so
    they get no X server to fall back on."""

    @pytest.fixture(autouse=True)
    def scratch(self, installed):
        self.work, self.prefix = installed.work, installed.prefix

    def build_project(self, name, *options):
        """Configures and builds tests/consumers/NAME; returns its build folder."""
        build = os.path.join(self.work, name)
        run([CMAKE, "-S", os.path.join(CONSUMERS, name), "-B", build,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *options])
        run([CMAKE, "--build", build, "-j", JOBS])
        return build

    def test_find_package_on_the_installed_copy(self, headless):
        build = self.build_project("installed", "-DCMAKE_PREFIX_PATH=" + self.prefix)
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            found = [line for line in cache if line.startswith("gpgpu_DIR:")]
        assert len(found) == 1
        assert found[0].split("=", 1)[1].startswith(self.prefix + "/"), found[0]
        run([os.path.join(build, "consumer")], env=headless)
        # The library alone loads no GLUT, directly or through libgpgpu (GLEW's
        # GLX brings Xlib whatever the program).
        library = os.path.join(build, "library_consumer")
        run([library], env=headless)
        loaded = run(["ldd", library])
        assert "libGLEW" in loaded
        assert "libglut" not in loaded

    def test_subdirectory_configures_the_library_alone(self, headless):
        build = self.build_project("subdirectory", "-DGPGPU_SOURCE_DIR=" + SOURCE)
        entries = cache_entries(build)
        # What the library does look for: GLEW, and libpng for its pictures.
        for entry in ("GLEW_INCLUDE_DIR", "PNG_LIBRARY_RELEASE"):
            assert entry in entries
        # What only the front ends and tests look for: gpgpu-run's CLI11, the
        # benchmark's OpenMP, GoogleTest, Python, the fuzzing compiler.
        for package in ("CLI11", "OpenMP", "GTest", "Python3", "pybind11", "CLANGXX"):
            assert [e for e in entries if package in e] == [], package
        for folder in ("tests", "tools", "bench", "python"):
            assert not os.path.exists(os.path.join(build, "gpgpu", folder)), folder
        # The consumer's own testing is on; its test is the only one.
        listed = run([CTEST, "-N"], cwd=build)
        assert "Total Tests: 1\n" in listed
        run([os.path.join(build, "consumer")], env=headless)

    def test_pkg_config_command_line(self, headless):
        pc_files = glob.glob(os.path.join(self.prefix, "**", "pkgconfig", "gpgpu-classic.pc"),
                             recursive=True)
        assert len(pc_files) == 1
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc_files[0]))
        flags = run(["pkg-config", "--cflags", "--libs", "gpgpu-classic"], env=env).split()
        assert "-I" + os.path.join(self.prefix, "include") in flags
        # A shared libgpgpu is outside the loader's path here.
        libdir = run(["pkg-config", "--variable=libdir", "gpgpu"], env=env).strip()
        assert glob.glob(os.path.join(libdir, "libgpgpu.*")), libdir
        # No folder that is not there (Debian's glew.pc names /usr/lib64).
        for flag in flags:
            if flag.startswith("-L"):
                assert glob.glob(os.path.join(flag[2:], "lib*")), flag
        program = os.path.join(self.work, "pkg_config_consumer")
        run([CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror",
             os.path.join(CONSUMERS, "pkg_config", "main.cpp"), *flags, "-Wl,-rpath," + libdir,
             "-o", program])
        run([program], env=headless)

    def python_module(self):
        """The build's compiled core; the Python cases skip a build without it."""
        found = glob.glob(os.path.join(BUILD, "python", "gpgpu", "_core.*"))
        if not found:
            pytest.skip("this build has no Python module")

    def test_python_package_where_the_interpreter_looks(self):
        self.python_module()
        found = glob.glob(os.path.join(self.prefix, "**", "gpgpu", "__init__.py"), recursive=True)
        assert len(found) == 1, found
        package = os.path.dirname(found[0])
        # The folder is relative to the prefix, found for the configured one.
        configured = cache_value(BUILD, "CMAKE_INSTALL_PREFIX")
        folder = site_folder(configured)
        assert os.path.relpath(os.path.dirname(package), self.prefix) == folder
        if sysconfig.get_default_scheme() == "posix_local" and configured == "/usr/local":
            assert folder == "lib/python%s/dist-packages" % sysconfig.get_python_version()
        for name in ("_version.py", "_core.pyi", "py.typed", "errors.py"):
            assert os.path.isfile(os.path.join(package, name)), name
        assert glob.glob(os.path.join(package, "_core.*.so")), package
        # At the interpreter's own prefixes (/usr/local, and /usr for Debian)
        # the folder is on its search path, so `cmake --install build`
        # leaves `import gpgpu` working from any folder.
        own = (sysconfig.get_paths()["data"], sys.base_prefix)
        if configured in own:
            assert os.path.join(configured, folder) in search_path(sys.executable)

    def test_uninstall_leaves_the_prefix_as_it_was(self):
        # An install of its own, as the shared one serves the other cases, into
        # a prefix that has a shared folder and a file of another package.
        prefix = os.path.join(self.work, "uninstalled")
        os.makedirs(os.path.join(prefix, "share", "man", "man1"))
        with open(os.path.join(prefix, "share", "man", "man1", "other.1"), "w") as other:
            other.write(".TH OTHER 1\n")

        def tree():
            return sorted(os.path.relpath(os.path.join(folder, name), prefix)
                          for folder, folders, names in os.walk(prefix) for name in folders + names)

        before = tree()
        run([CMAKE, "--install", BUILD, "--prefix", prefix])
        found = glob.glob(os.path.join(prefix, "**", "gpgpu", "__init__.py"), recursive=True)
        if found:
            # pip sees the package the install put there, and the interpreter
            # leaves its compiled modules beside it.
            site = os.path.dirname(os.path.dirname(found[0]))
            listed = run([sys.executable, "-m", "pip", "list", "--disable-pip-version-check",
                          "--path", site], env=PYTHON_ENV)
            assert "gpgpu" in listed.split()
            run([sys.executable, "-m", "compileall", "-q", os.path.join(site, "gpgpu")],
                env=PYTHON_ENV)
            assert glob.glob(os.path.join(site, "gpgpu", "__pycache__", "*.pyc"))
        uninstall = os.path.join(prefix, "lib", "cmake", "gpgpu", "uninstall.cmake")
        run([CMAKE, "-P", uninstall])
        assert tree() == before
        # Twice is refused, saying so: the listing went with the rest.
        again = subprocess.run([CMAKE, "-P", uninstall], capture_output=True, text=True)
        assert again.returncode != 0

    def test_pip_install_into_a_virtual_environment(self):
        self.python_module()
        source = os.path.join(self.work, "source")
        copy_source(source)
        venv = os.path.join(self.work, "venv")
        # The system's site-packages give the venv Debian's setuptools,
        # wheel and numpy: nothing comes from an index.
        run([sys.executable, "-m", "venv", "--system-site-packages", venv])
        python = os.path.join(venv, "bin", "python")
        run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
             "--no-build-isolation", "--no-index", source],
            env=dict(PYTHON_ENV, CMAKE=CMAKE), timeout=900)
        elsewhere = os.path.join(self.work, "elsewhere")
        os.mkdir(elsewhere)
        version, imported = run([python, os.path.join(CONSUMERS, "python", "consumer.py")],
                                env=PYTHON_ENV, cwd=elsewhere).split()
        package = os.path.dirname(imported)
        platlib = run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                      env=PYTHON_ENV, cwd=elsewhere).strip()
        assert os.path.dirname(package) == platlib
        for name in ("_core.pyi", "py.typed"):
            assert os.path.isfile(os.path.join(package, name)), name
        # One version: the CMake project's, as gpgpu-run prints it.
        assert version == cache_value(BUILD, "CMAKE_PROJECT_VERSION")
        runner = os.path.join(self.prefix, "bin", "gpgpu-run")
        if os.path.exists(runner):
            assert run([runner, "--version"]).strip() == "gpgpu-run " + version
        # pip's uninstall takes every file it put there.
        run([python, "-m", "pip", "uninstall", "--quiet", "--yes", "gpgpu"], env=PYTHON_ENV)
        assert not os.path.exists(package)
        assert glob.glob(os.path.join(platlib, "gpgpu*")) == []
