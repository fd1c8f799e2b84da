"""How gpgpu-run writes its outputs: a replaced file keeps its mode, owner and links,
write-protected ones need --force, and a failed or interrupted write leaves nothing
behind."""

import os
import re
import resource
import signal
import subprocess
import tempfile

import numpy as np
import pytest

from headless import headless_env, headless_overlay
from run_fixture import RUN, EARLIER, RunFixture, cases, read_bytes

# The largest file an interrupted run may write (ulimit -f).
LIMIT = 4 << 20


def no_core():  # SIGQUIT, SIGXCPU and SIGXFSZ would dump one
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def limit_file_size():  # ulimit -f: the write past it raises SIGXFSZ in the run itself
    no_core()
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


# Every signal the run handles, raised by the run on itself (GPGPU_RUN_TEST_RAISE)
# the moment its temporary exists and before it is recorded for removal: the
# one moment it could be left behind. Then SIGXFSZ as a 16 MiB write meets the limit.
HANDLED = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
           signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
           signal.SIGXCPU, signal.SIGXFSZ)
INTERRUPTIONS = [("%s as the temporary is made" % sig.name, sig,
                  {"GPGPU_RUN_TEST_RAISE": str(int(sig))}, no_core) for sig in HANDLED]
INTERRUPTIONS.append(("SIGXFSZ past ulimit -f", signal.SIGXFSZ, {}, limit_file_size))

class TestOutputs(RunFixture):
    """Outputs written whole or not at all."""

    def test_replacing_keeps_mode_and_links_and_long_names_work(self):
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        out = self.path("kept.npy")
        with open(out, "wb") as f:
            f.write(b"earlier")
        os.chmod(out, 0o640)
        os.symlink(out, self.path("link.npy"))
        long_name = self.path("n" * 251 + ".npy")  # 255 bytes, as long as a name may be
        old_umask = os.umask(0o077)
        try:
            self.ok("p=" + good, "-o", "r=" + self.path("link.npy"), "--png", long_name,
                    "-k", " gl_FragColor = texture2D(p, location) * 0.25;")
        finally:
            os.umask(old_umask)
        np.testing.assert_array_equal(np.load(out), np.full((1, 2, 4), 0.75, np.float32))
        assert os.stat(out).st_mode & 0o777 == 0o640
        assert os.path.islink(self.path("link.npy"))
        assert os.stat(long_name).st_mode & 0o777 == 0o600  # a new file takes the umask
        assert sorted(n for n in os.listdir(self.dir) if n.startswith(".")) == []

    # (the link, what it holds, the file it names); DIR is the scratch folder.
    @cases("link, target, made", [
        ("relative.npy", "made.npy", "DIR/made.npy"),
        ("absolute.npy", "DIR/sub/absolute.npy", "DIR/sub/absolute.npy"),
        ("to-a-dangling-link.npy", "sub/next", "DIR/chained.npy"),
    ])
    def test_dangling_links_get_the_file_they_name(self, link, target, made):
        target, made = (n.replace("DIR", self.dir) for n in (target, made))
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        os.mkdir(self.path("sub"))
        os.symlink("../chained.npy", self.path("sub/next"))
        os.symlink(target, self.path(link))
        self.ok("p=" + good, "-o", "r=" + self.path(link),
                "-k", " gl_FragColor = texture2D(p, location) * 0.5;")
        assert os.readlink(self.path(link)) == target  # still the link it was
        np.testing.assert_array_equal(np.load(made), np.full((1, 2, 4), 1.5, np.float32))
        self.assert_no_temporary()

    def test_replacing_keeps_the_set_id_bits_and_the_owner(self):
        if os.geteuid() != 0:
            pytest.skip("giving files to another user needs root")
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        kept = {"setid.npy": (0o6755, 65534, 65534), "setgid.png": (0o2640, 0, 65534)}
        for name, (mode, uid, gid) in kept.items():
            with open(self.path(name), "wb") as f:
                f.write(EARLIER)
            os.chown(self.path(name), uid, gid)
            os.chmod(self.path(name), mode)
        self.ok("p=" + good, "-o", "r=" + self.path("setid.npy"), "--png", self.path("setgid.png"),
                "-k", " gl_FragColor = texture2D(p, location);")
        for name, (mode, uid, gid) in kept.items():
            info = os.stat(self.path(name))
            assert ((oct(info.st_mode & 0o7777), info.st_uid, info.st_gid)
                    == (oct(mode), uid, gid)), name
            assert read_bytes(self.path(name)) != EARLIER

    def run_as_nobody(self, *args):
        return self.x.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", RUN,
                           *args], headless_overlay())

    def write_protected(self):
        """The write-protected files: {name: (mode, owner)}."""
        if os.geteuid() != 0:
            pytest.skip("running as another user needs root")
        os.chmod(self.dir, 0o777)
        self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        frames = self.path("frames")
        os.mkdir(frames)
        os.chmod(frames, 0o777)
        files = {"own.npy": (0o444, 65534), "roots.npy": (0o644, 0),
                 "frames/v-1.png": (0o444, 65534)}
        for name, (mode, uid) in files.items():
            with open(self.path(name), "wb") as f:
                f.write(EARLIER)
            os.chown(self.path(name), uid, uid)
            os.chmod(self.path(name), mode)
        return files

    # As cp does: a user's run leaves a file it may not write to, unless --force.
    # Root may write to any, so the test runs as nobody. DIR is the scratch folder.
    @cases("name, args, line", [
        ("its own file, mode 0444", ["-o", "v=DIR/own.npy"],
         "output 'DIR/own.npy' is write-protected (mode 0444): --force replaces it"),
        ("root's file", ["-o", "v=DIR/roots.npy"],
         "output 'DIR/roots.npy' is write-protected (mode 0644): --force replaces it"),
        ("--png", ["-o", "v=DIR/new.npy", "--png", "DIR/own.npy"],
         "--png 'DIR/own.npy' is write-protected (mode 0444): --force replaces it"),
        ("a frame", ["-o", "v=DIR/new.npy", "--frames", "DIR/frames"],
         "frame 'DIR/frames/v-1.png' is write-protected (mode 0444): --force replaces it"),
    ])
    def test_write_protected_outputs_are_replaced_only_with_force(self, name, args, line):
        self.write_protected()
        args, line = [a.replace("DIR", self.dir) for a in args], line.replace("DIR", self.dir)
        good = self.path("p.npy")
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 2.0;"]
        before = self.files_now()
        result = self.run_as_nobody("p=" + good, *args, *kernel)
        assert (result.stderr.decode(), result.returncode) == ("gpgpu-run: " + line + "\n", 2)
        assert self.files_now() == before

    def test_write_protected_outputs_are_replaced_with_force(self):
        files = self.write_protected()
        good = self.path("p.npy")
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 2.0;"]
        result = self.run_as_nobody("p=" + good, "-o", "v=" + self.path("own.npy"), "--force",
                                    *kernel)
        assert result.returncode == 0, result.stderr.decode()
        # Root replaces a write-protected file without --force, as cp does.
        self.ok("p=" + good, "-o", "v=" + self.path("roots.npy"), *kernel)
        for name in ("own.npy", "roots.npy"):
            np.testing.assert_array_equal(np.load(self.path(name)),
                                          np.full((1, 2, 4), 6, np.float32))
            assert os.stat(self.path(name)).st_mode & 0o777 == files[name][0]
        self.assert_no_temporary()

    # (name, the output given, the file written); DIR is the scratch folder.
    @cases("name, given, written", [("a new file", "DIR/new.npy", "DIR/new.npy"),
                                    ("a file replaced, its mode kept", "DIR/existing.npy",
                                     "DIR/existing.npy"),
                                    ("a file replaced through a link", "DIR/link.npy",
                                     "DIR/existing.npy"),
                                    ("the input itself", "DIR/p.npy", "DIR/p.npy")])
    def test_no_sync_writes_what_a_synced_run_writes(self, name, given, written):
        given, written = (n.replace("DIR", self.dir) for n in (given, written))
        rng = np.random.default_rng(11)
        src = self.save("p.npy", rng.standard_normal((3, 5, 4)).astype(np.float32))
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 3.0 + 1.0;"]
        self.ok("p=" + src, "-o", "r=" + self.path("synced.npy"), *kernel)
        want = read_bytes(self.path("synced.npy"))
        existing = self.earlier_output()
        os.chmod(existing, 0o640)
        os.symlink(existing, self.path("link.npy"))
        assert (src, existing) == (self.path("p.npy"), self.path("existing.npy"))
        self.ok("p=" + src, "-o", "r=" + given, "--no-sync", *kernel)
        assert read_bytes(written) == want
        self.assert_no_temporary()
        assert os.stat(existing).st_mode & 0o777 == 0o640
        assert os.path.islink(self.path("link.npy"))

    def test_standard_output_that_cannot_be_written(self):
        good = self.save("p.npy", np.ones((1, 2, 4), np.float32))
        out = self.earlier_output()
        with open("/dev/full", "wb") as full:
            result = subprocess.run(
                [RUN, "p=" + good, "-o", "r=" + out, "--timed", "-k",
                 " gl_FragColor = texture2D(p, location);"], stdout=full, stderr=subprocess.PIPE,
                env=headless_env(), timeout=60)
        assert result.returncode == 2
        assert re.search(r"^gpgpu-run: cannot write standard output \([^\n]+\)\n$",
                         result.stderr.decode())
        self.assert_untouched(out)

    @cases("name, sig, env, limits", INTERRUPTIONS)
    def test_interrupted_write_leaves_nothing_behind(self, name, sig, env, limits):
        good = self.save("p.npy", np.ones((1, 1, 4), np.float32))
        folder = tempfile.mkdtemp(dir=self.dir)  # a case's leftover fails only that case
        out = os.path.join(folder, "existing.npy")
        with open(out, "wb") as f:
            f.write(EARLIER)
        result = self.run_tool("p=" + good, "-o", "r=" + out, "--size", "1024x1024",
                               "--resample", "p", "-k",
                               " gl_FragColor = texture2D(p, location) + location.x;",
                               env=env, preexec_fn=limits)
        assert result.returncode == -sig, result.stderr.decode()
        assert os.listdir(folder) == ["existing.npy"]
        self.assert_untouched(out)



# A run that replaces three files (two outputs and the PNG of the first) renames
# three times; GPGPU_RUN_TEST_AT_RENAME=K:WHAT acts just before the K-th rename,
# K = 4 being after the last while the journal is still there. WHAT is a signal the
# run raises on itself, or "fail" (that rename fails as on a full disk; K 1 to 3).
RENAMES = 3
# --no-sync swaps each new file with the one it replaces, then removes that.
AT_RENAME = [("%s before rename %d%s" % (what.name if what != "fail" else "fail", k,
                                          " --no-sync" if flags else ""), k, what, flags)
             for k in range(1, RENAMES + 2)
             for what in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL, "fail")
             for flags in ([], ["--no-sync"])
             if (k <= RENAMES or what != "fail")
             and (what in (signal.SIGKILL, "fail") or not flags)]
MANY = np.random.default_rng(41).integers(0, 20, (3, 5, 4)).astype(np.float32) / 64


class TestAllOrNothing(RunFixture):
    """Several outputs are replaced all or none: a signal held until every rename is
    done, a failed rename undone, and a run killed between renames finished by the
    next run that writes any of its outputs."""

    def several(self, folder, scale, only=None, env=None, flags=()):
        """Runs the kernel a = p * scale, b = p + scale into `folder` (a.npy, b.npy
        and a.png), or only into a.npy when `only`."""
        src = os.path.join(self.dir, "p.npy")
        if not os.path.exists(src):
            np.save(src, MANY)
        outputs = ["-o", "a=" + os.path.join(folder, "a.npy")]
        if not only:
            outputs += ["-o", "b=" + os.path.join(folder, "b.npy"),
                        "--png", os.path.join(folder, "a.png")]
        body = " vec4 v = texture2D(p, location); out_a = v * %.1f;" % scale
        if not only:
            body += " out_b = v + %.1f;" % scale
        return self.run_tool("p=" + src, *outputs, *flags, "-k", body, env=env,
                             preexec_fn=no_core)

    def files(self, folder):
        return {name: read_bytes(os.path.join(folder, name)) for name in ("a.npy", "b.npy",
                                                                           "a.png")}

    def reference(self, name, scale):
        folder = os.path.join(self.dir, name)
        os.mkdir(folder)
        result = self.several(folder, scale)
        assert result.returncode == 0, result.stderr.decode()
        np.testing.assert_array_equal(np.load(os.path.join(folder, "a.npy")), MANY * scale)
        np.testing.assert_array_equal(np.load(os.path.join(folder, "b.npy")), MANY + scale)
        return folder, self.files(folder)

    @cases("name, k, what, flags", AT_RENAME)
    def test_a_signal_or_failure_at_every_rename_leaves_all_old_or_all_new(self, name, k,
                                                                           what, flags):
        folder, old = self.reference("run", 2)
        _, new = self.reference("new", 3)
        assert all(old[n] != new[n] for n in old)
        at = "%d:%s" % (k, what if what == "fail" else int(what))
        result = self.several(folder, 3, flags=flags, env={"GPGPU_RUN_TEST_AT_RENAME": at})
        hidden = [n for n in os.listdir(folder) if n.startswith(".")]
        if what == "fail":
            # Put back as it was: the renames before it undone.
            assert result.returncode == 2
            assert result.stderr.decode().endswith(": every output is as it was\n")
            assert (self.files(folder), hidden) == (old, [])
        elif what != signal.SIGKILL:
            # Held until the last rename is done: then the run dies of it.
            assert result.returncode == -what, result.stderr.decode()
            assert (self.files(folder), hidden) == (new, [])
        else:
            # Nothing holds SIGKILL: the renames before it are done, the journal
            # left; the next run that writes any one of the outputs finishes the rest.
            assert result.returncode == -signal.SIGKILL
            now = self.files(folder)
            assert [n for n in now if now[n] == new[n]] == ["a.npy", "b.npy", "a.png"][:k - 1]
            assert [n for n in now if now[n] == old[n]] == ["a.npy", "b.npy", "a.png"][k - 1:]
            assert any(n.startswith(".gpgpu-run-journal-") for n in hidden)
            later = self.several(folder, 5, only=True)
            assert later.returncode == 0, later.stderr.decode()
            waiting = ["b.npy", "a.png"][max(k - 2, 0):] if k <= RENAMES else []
            if waiting:
                assert later.stderr.decode().startswith("gpgpu-run: finished replacing ")
                assert all(n in later.stderr.decode() for n in waiting)
            else:
                assert later.stderr.decode() == ""
            np.testing.assert_array_equal(np.load(os.path.join(folder, "a.npy")), MANY * 5)
            np.testing.assert_array_equal(np.load(os.path.join(folder, "b.npy")), MANY + 3)
            assert read_bytes(os.path.join(folder, "a.png")) == new["a.png"]
            assert [n for n in os.listdir(folder) if n.startswith(".")] == []
