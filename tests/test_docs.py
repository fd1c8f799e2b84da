"""The documentation as a new user meets it: every command and program of
README.md, docs/*.md and CHANGELOG.md run as pasted, from the clone's root,
against an already-built build folder.

The convention, which the pages follow without saying so:

- Every fenced block has a language tag. Blocks tagged `sh`, `python` and
  `c++` run; blocks tagged `console`, `text`, `cmake` and `glsl` are shown
  only (`console` holds commands that are slow, need another machine or
  change the machine, each covered by a test of its own).
- `sh`: the block runs as a bash script (`bash -e -o pipefail`), from the
  clone's root.
- `python`: the block runs as a file with Debian's /usr/bin/python3 and
  PYTHONPATH=build/python, from the clone's root.
- `c++`: the block is a whole program, compiled from the clone's root with
  the line docs/cpp.md gives (COMPILE below, plus -Wall -Wextra -Werror)
  and run.
- A `text` block that follows a runnable block with only blank lines
  between is what that block prints on standard output, compared line by
  line (trailing blanks ignored).
- The blocks of one page run in order in one folder, /tmp/gpgpu-try as the
  page writes it: a block may use files an earlier block of its page made.
  Blocks write nowhere else; here /tmp/gpgpu-try is replaced by a fresh
  temporary folder for each page, which is also the blocks' TMPDIR (for
  what the programs they start keep there, as Dask's workers do), removed
  afterwards.
- Everything runs headless: no DISPLAY, no XAUTHORITY, and none of the
  toolkit's GPGPU_* choices from the caller's environment.
- Not run again here: `sh` blocks of the set-up commands scripts/demo.sh,
  scripts/test.sh and scripts/bench.sh (they install, build and run for
  minutes, and scripts/test.sh would run this test again), nor
  scripts/setup.sh, scripts/build.sh, scripts/docs.sh (a test of its own,
  which replaces build/docs) and .ci/run. Such a block must hold nothing
  else.
- A block that uses a front-end piece this build does not have yet
  (gpgpu-run --gl-info or --gl-api; gpgpu.Context(api=...) or
  Context.info) is reported as skipped, not run.

Each block is a test case of its own (test_block), in page order; the
cases of one page share its folder.

The pages must also keep to their shape: README.md at most 200 lines, and
every relative link naming a file (and heading) that exists.

Environment: SOURCE_DIR (the clone) and GPGPU_BUILD (the build folder; when
it is not SOURCE_DIR/build, the blocks run in a folder that mirrors the
clone with build/ pointing at it); GPGPU_RUN (gpgpu-run) and PYTHONPATH (the
build's python folder), which tell which options and which module this
build has, default to their places in GPGPU_BUILD. The blocks themselves
get neither: they name build/ as a user does.
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

import pytest

from headless import headless_env

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.environ.get("SOURCE_DIR", os.path.dirname(HERE)))
BUILD = os.path.abspath(os.environ.get("GPGPU_BUILD", os.path.join(SOURCE, "build")))
RUN = os.environ.get("GPGPU_RUN", os.path.join(BUILD, "tools", "gpgpu-run", "gpgpu-run"))
MODULE = os.environ.get("PYTHONPATH") or os.path.join(BUILD, "python")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# The folder the pages write in, replaced by a temporary one for each page.
WORK = "/tmp/gpgpu-try"
# How docs/cpp.md says to build a program in the clone, PROGRAM its file.
COMPILE = "g++ -std=c++17 -Ibuild/include PROGRAM build/libgpgpu.a -lGLEW -lOpenGL -lGLX -lpng -ldl"
# The same for a program of the original API (<gpgpu/gpu/...>), with its
# library and the window's.
COMPILE_CLASSIC = ("g++ -std=c++17 -Ibuild/include PROGRAM build/libgpgpu-classic.a build/libgpgpu.a "
                   "-lGLEW -lglut -lOpenGL -lGLX -lX11 -lpng -ldl")
RUNNABLE = {"sh", "python", "c++"}
SHOWN = {"console", "text", "cmake", "glsl"}
# Commands a block may hold that are not run again (see above).
NOT_RERUN = ("scripts/demo.sh", "scripts/test.sh", "scripts/bench.sh", "scripts/setup.sh",
             "scripts/build.sh", "scripts/docs.sh", ".ci/run")
TIMEOUT = 240
README_LINES = 200

FENCE = re.compile(r"^( {0,4})```(\S*)\s*$")
LINK = re.compile(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)")
HEADING = re.compile(r"^#+ (.*)$", re.MULTILINE)


def pages():
    """The pages, README first."""
    found = [os.path.join(SOURCE, "README.md")]
    found += sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
    changelog = os.path.join(SOURCE, "CHANGELOG.md")
    if os.path.exists(changelog):
        found.append(changelog)
    return found


class Block:
    def __init__(self, tag, text, line):
        self.tag, self.text, self.line = tag, text, line
        self.expected = None  # the text block that shows its output


def blocks(path):
    """The fenced blocks of a page, each runnable one with its expected output."""
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    found, i, last = [], 0, None
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            if lines[i].strip():
                last = None
            i += 1
            continue
        indent, tag = len(opening.group(1)), opening.group(2)
        start, body = i + 1, []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        if i == len(lines):
            raise AssertionError("%s:%d: a block that never ends" % (path, start))
        block = Block(tag, "\n".join(body) + "\n", start)
        if tag == "text" and last is not None and last.expected is None:
            last.expected = block
            last = None
        else:
            found.append(block)
            last = block if tag in RUNNABLE else None
        i += 1
    return found


_features = {}


def feature(name):
    """Whether the build has a front-end piece that is being added."""
    if name not in _features:
        if name in ("--gl-info", "--gl-api"):
            out = subprocess.run([RUN, "--help"], capture_output=True, text=True).stdout
            _features[name] = name in out
        else:
            probe = {"api=": "import inspect, gpgpu; "
                             "print('api' in inspect.signature(gpgpu.Context).parameters)",
                     ".info": "import gpgpu; print(hasattr(gpgpu.Context, 'info'))"}[name]
            env = dict(block_env(), PYTHONPATH=MODULE)
            out = subprocess.run([PYTHON, "-c", probe], capture_output=True, text=True,
                                 env=env).stdout
            _features[name] = out.strip() == "True"
    return _features[name]


def missing_feature(block):
    """The piece a block needs that the build lacks, or None."""
    needs = []
    if block.tag in ("sh", "console"):
        needs += [f for f in ("--gl-info", "--gl-api") if f in block.text]
    if block.tag in ("python", "sh"):
        if re.search(r"Context\([^)]*\bapi=", block.text):
            needs.append("api=")
        if re.search(r"\bctx\.info\b|Context\(\)\.info\b|\.info\[", block.text):
            needs.append(".info")
    for need in needs:
        if not feature(need):
            return need
    return None


def block_env():
    return {k: v for k, v in headless_env("PYTHONPATH", "PYTHONHOME").items()
            if not k.startswith("GPGPU_")}


def mirror_root(work):
    """A folder that is the clone with build/ the build folder under test."""
    if os.path.realpath(BUILD) == os.path.realpath(os.path.join(SOURCE, "build")):
        return SOURCE
    root = os.path.join(work, "clone")
    os.mkdir(root)
    for name in os.listdir(SOURCE):
        if name != "build":
            os.symlink(os.path.join(SOURCE, name), os.path.join(root, name))
    os.symlink(BUILD, os.path.join(root, "build"))
    return root


def run_alone(args, **kwargs):
    """Runs a block in a process group of its own, and ends whatever of the
    group is left when it ends (a server a failed block started) or times out."""
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, process_group=0,
                               **kwargs)
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        err += "\n(ended after %d s)" % TIMEOUT
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return subprocess.CompletedProcess(args, process.returncode, out, err)


def slugs(text):
    """The anchors of a page's headings, as GitHub makes them."""
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in HEADING.findall(re.sub(r"```.*?```", "", text, flags=re.S))}


def lines_of(text):
    lines = [line.rstrip() for line in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


@pytest.fixture(scope="module")
def clone():
    """The clone the blocks run in (root), a scratch folder for the pages' folders
    (base) and each block's run time, printed at the end (timings)."""
    for what, pattern in (("libgpgpu.a", "libgpgpu.a"), ("gpgpu-run", RUN),
                          ("the Python module", os.path.join("python", "gpgpu", "_core.*"))):
        if not glob.glob(os.path.join(BUILD, pattern)):
            raise AssertionError("%s has no %s, which the pages use" % (BUILD, what))
    base = tempfile.mkdtemp(prefix="gpgpu-docs-")
    try:
        found = types.SimpleNamespace(base=base, root=mirror_root(base), timings=[], work={})
        yield found
    finally:
        shutil.rmtree(base, True)
    for what, seconds in found.timings:
        print("%7.1f s  %s" % (seconds, what), file=sys.stderr)


def run_block(clone, block, work, where):
    text = block.text.replace(WORK, work)
    env = dict(block_env(), TMPDIR=work)  # what the programs a block starts keep there too
    name = os.path.join(work, ".block-%d" % block.line)
    if block.tag == "sh":
        with open(name + ".sh", "w") as f:
            f.write(text)
        args = ["bash", "-e", "-o", "pipefail", name + ".sh"]
    elif block.tag == "python":
        with open(name + ".py", "w") as f:
            f.write(text)
        env["PYTHONPATH"] = "build/python"
        args = [PYTHON, name + ".py"]
    else:
        with open(name + ".cpp", "w") as f:
            f.write(text)
        classic = "<gpgpu/gpu/" in text or "<gpgpu/classic/" in text
        line = (COMPILE_CLASSIC if classic else COMPILE).replace("PROGRAM", name + ".cpp").split()
        built = subprocess.run(line + ["-Wall", "-Wextra", "-Werror", "-o", name],
                               cwd=clone.root, env=env, capture_output=True, text=True,
                               timeout=TIMEOUT)
        assert built.returncode == 0, ("%s does not compile:\n%s%s"
                                       % (where, built.stdout, built.stderr))
        args = [name]
    start = time.monotonic()
    result = run_alone(args, cwd=clone.root, env=env)
    clone.timings.append((where, time.monotonic() - start))
    assert result.returncode == 0, ("%s exits with %d:\n--- stdout\n%s--- stderr\n%s"
                                    % (where, result.returncode, result.stdout, result.stderr))
    if block.expected is not None:
        want = lines_of(block.expected.text.replace(WORK, work))
        assert lines_of(result.stdout) == want, ("%s prints other than its page shows (line %d)"
                                                 % (where, block.expected.line))


# Every block of every page: (page, block, whether it is the page's last).
BLOCKS = [(path, block, n == len(found) - 1)
          for path in pages() for found in [blocks(path)] for n, block in enumerate(found)]


@pytest.fixture
def page_folder(clone, request):
    """The folder of the block's page, made for its first block and removed after
    its last."""
    path, _, last = request.node.callspec.params["case"]
    if path not in clone.work:
        clone.work[path] = tempfile.mkdtemp(prefix="page-", dir=clone.base)
    yield clone.work[path]
    if last:
        shutil.rmtree(clone.work[path], True)


@pytest.mark.parametrize("case", BLOCKS, ids=["%s:%d (%s)" % (os.path.relpath(path, SOURCE),
                                                              block.line, block.tag)
                                              for path, block, _ in BLOCKS])
def test_block(clone, page_folder, case):
    path, block, _ = case
    where = "%s:%d (%s)" % (os.path.relpath(path, SOURCE), block.line, block.tag)
    assert block.tag in RUNNABLE | SHOWN, ("%s: a block tagged %r, neither run nor shown"
                                           % (where, block.tag))
    if block.tag not in RUNNABLE:
        return
    commands = [line.strip() for line in block.text.split("\n") if line.strip()]
    rerun = [c for c in commands if c.split()[0] in NOT_RERUN]
    if rerun:
        assert rerun == commands, ("%s mixes set-up commands, which are not run here, "
                                   "with others" % where)
        return
    need = missing_feature(block)
    if need:
        pytest.skip("%s: this build has no %s yet" % (where, need))
    run_block(clone, block, page_folder, where)


def test_readme_is_short():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        count = len(readme.read().splitlines())
    assert count <= README_LINES


def test_links_name_files_and_headings_that_exist():
    for path in pages():
        with open(path, encoding="utf-8") as page:
            text = page.read()
        for target, anchor in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            full = os.path.normpath(os.path.join(os.path.dirname(path), target or
                                                 os.path.basename(path)))
            where = "%s links to %s" % (os.path.relpath(path, SOURCE),
                                        target + ("#" + anchor if anchor else ""))
            assert os.path.exists(full), where + ", which does not exist"
            if anchor:
                with open(full, encoding="utf-8") as linked:
                    assert anchor in slugs(linked.read()), where + ", no such heading"


def test_cpp_page_gives_the_compile_line():
    with open(os.path.join(SOURCE, "docs", "cpp.md"), encoding="utf-8") as page:
        text = page.read()
    for line in (COMPILE, COMPILE_CLASSIC):
        assert line.replace("PROGRAM", "prog.cpp") in text
