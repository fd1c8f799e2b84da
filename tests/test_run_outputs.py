"""How gpgpu-run writes its outputs: a replaced file keeps its mode, owner and links,
write-protected ones need --force, and a failed or interrupted write leaves nothing
behind."""

import os
import re
import resource
import signal
import subprocess
import tempfile
import unittest

import numpy as np

from headless import headless_env, headless_overlay
from run_fixture import RUN, EARLIER, RunFixture, read_bytes

class OutputsTest(RunFixture):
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

    def test_dangling_links_get_the_file_they_name(self):
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
        os.mkdir(self.path("sub"))
        os.symlink("../chained.npy", self.path("sub/next"))
        cases = [
            # (the link, what it holds, the file it names)
            ("relative.npy", "made.npy", self.path("made.npy")),
            ("absolute.npy", self.path("sub/absolute.npy"), self.path("sub/absolute.npy")),
            ("to-a-dangling-link.npy", "sub/next", self.path("chained.npy")),
        ]
        for link, target, made in cases:
            with self.subTest(link):
                os.symlink(target, self.path(link))
                self.ok("p=" + good, "-o", "r=" + self.path(link),
                        "-k", " gl_FragColor = texture2D(p, location) * 0.5;")
                assert os.readlink(self.path(link)) == target  # still the link it was
                np.testing.assert_array_equal(np.load(made), np.full((1, 2, 4), 1.5, np.float32))
                self.assert_no_temporary()

    def test_replacing_keeps_the_set_id_bits_and_the_owner(self):
        if os.geteuid() != 0:
            self.skipTest("giving files to another user needs root")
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
            assert (oct(info.st_mode & 0o7777), info.st_uid, info.st_gid) == (oct(mode), uid, gid), name
            assert read_bytes(self.path(name)) != EARLIER

    def run_as_nobody(self, *args):
        return self.x.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", RUN,
                           *args], headless_overlay())

    def test_write_protected_outputs_are_replaced_only_with_force(self):
        # As cp does: a user's run leaves a file it may not write to, unless
        # --force. Root may write to any, so the test runs as nobody.
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        os.chmod(self.dir, 0o777)
        good = self.save("p.npy", np.full((1, 2, 4), 3, np.float32))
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
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 2.0;"]
        new = "v=" + self.path("new.npy")
        cases = [
            ("its own file, mode 0444", ["-o", "v=" + self.path("own.npy")],
             "output '%s' is write-protected (mode 0444): --force replaces it" % self.path("own.npy")),
            ("root's file", ["-o", "v=" + self.path("roots.npy")],
             "output '%s' is write-protected (mode 0644): --force replaces it"
             % self.path("roots.npy")),
            ("--png", ["-o", new, "--png", self.path("own.npy")],
             "--png '%s' is write-protected (mode 0444): --force replaces it" % self.path("own.npy")),
            ("a frame", ["-o", new, "--frames", frames],
             "frame '%s/v-1.png' is write-protected (mode 0444): --force replaces it" % frames),
        ]
        for name, args, line in cases:
            with self.subTest(name):
                before = self.files_now()
                result = self.run_as_nobody("p=" + good, *args, *kernel)
                assert (result.stderr.decode(), result.returncode) == ("gpgpu-run: " + line + "\n", 2)
                assert self.files_now() == before
        result = self.run_as_nobody("p=" + good, "-o", "v=" + self.path("own.npy"), "--force",
                                    *kernel)
        assert result.returncode == 0, result.stderr.decode()
        # Root replaces a write-protected file without --force, as cp does.
        self.ok("p=" + good, "-o", "v=" + self.path("roots.npy"), *kernel)
        for name in ("own.npy", "roots.npy"):
            np.testing.assert_array_equal(np.load(self.path(name)), np.full((1, 2, 4), 6, np.float32))
            assert os.stat(self.path(name)).st_mode & 0o777 == files[name][0]
        self.assert_no_temporary()

    def test_no_sync_writes_what_a_synced_run_writes(self):
        rng = np.random.default_rng(11)
        src = self.save("p.npy", rng.standard_normal((3, 5, 4)).astype(np.float32))
        kernel = ["-k", " gl_FragColor = texture2D(p, location) * 3.0 + 1.0;"]
        self.ok("p=" + src, "-o", "r=" + self.path("synced.npy"), *kernel)
        want = read_bytes(self.path("synced.npy"))
        existing = self.earlier_output()
        os.chmod(existing, 0o640)
        os.symlink(existing, self.path("link.npy"))
        cases = [("a new file", self.path("new.npy"), self.path("new.npy")),
                 ("a file replaced, its mode kept", existing, existing),
                 ("a file replaced through a link", self.path("link.npy"), existing),
                 ("the input itself", src, src)]
        for name, given, written in cases:
            with self.subTest(name):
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
        assert re.search(r"^gpgpu-run: cannot write standard output "
                                                 r"\([^\n]+\)\n$", result.stderr.decode())
        self.assert_untouched(out)

    def test_interrupted_write_leaves_nothing_behind(self):
        good = self.save("p.npy", np.ones((1, 1, 4), np.float32))
        limit = 4 << 20

        def no_core():  # SIGQUIT, SIGXCPU and SIGXFSZ would dump one
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        def limit_file_size():  # ulimit -f: the write past it raises SIGXFSZ in the run itself
            no_core()
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        # Every signal the run handles, raised by the run on itself (GPGPU_RUN_TEST_RAISE)
        # the moment its temporary exists and before it is recorded for removal: the
        # one moment it could be left behind. Then SIGXFSZ as a 16 MiB write meets the limit.
        handled = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                   signal.SIGXCPU, signal.SIGXFSZ)
        cases = [("%s as the temporary is made" % sig.name, sig,
                  {"GPGPU_RUN_TEST_RAISE": str(int(sig))}, no_core) for sig in handled]
        cases.append(("SIGXFSZ past ulimit -f", signal.SIGXFSZ, {}, limit_file_size))
        for name, sig, env, limits in cases:
            with self.subTest(name):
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


if __name__ == "__main__":
    unittest.main()
