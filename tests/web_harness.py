"""Runs pages of the browser's build in headless Chromium: builds the module
(scripts/web.sh, cached in the build tree), serves the source tree with the
built module at web/dist/ on a free local port, opens a page and waits for
the JSON it posts back. Nothing but Chromium, Emscripten and Python's own
http.server is needed."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ctest's SKIP_RETURN_CODE for the web tests.
SKIP = 77


def chromium():
    """The Chromium (or Chrome) on PATH, or None."""
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"):
        found = shutil.which(name)
        if found:
            return found
    return None


def missing():
    """Why the web tests cannot run here (a sentence), or None."""
    if not shutil.which("emcmake") or not shutil.which("emcc"):
        return "emcc is missing (Debian's emscripten)"
    if not chromium():
        return "Chromium is missing (Debian's chromium)"
    try:
        started = subprocess.run(["emcc", "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "emcc cannot start (%s)" % error
    if started.returncode != 0:
        return "emcc cannot start: " + (started.stderr.strip().splitlines() or ["no output"])[-1]
    return None


class BrowserEnded(RuntimeError):
    """Chromium ended before the page posted: it cannot start here."""


def build(build_dir, dist):
    """Builds the module into `build_dir` (incrementally) and `dist`; returns
    the build's output on failure, else None."""
    result = subprocess.run([os.path.join(ROOT, "scripts", "web.sh"), build_dir, dist],
                            capture_output=True, text=True)
    return None if result.returncode == 0 else result.stdout + result.stderr


class Pages:
    """The local server: the source tree at /, the built module at /web/dist/,
    test data at /data/NAME, and what a page posts to /result/NAME."""

    def __init__(self, dist, folders=None):
        self.dist = dist
        self.folders = dict(folders or {})  # more URL prefixes, each served from a folder
        self.data = {}
        self.results = {}
        self.arrived = threading.Condition()
        pages = self

        class Handler(SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=ROOT, **kwargs)

            def log_message(self, *args):
                pass

            def translate_path(self, path):
                clean = path.split("?", 1)[0]
                if clean.startswith("/web/dist/"):
                    return os.path.join(pages.dist, os.path.basename(clean))
                for prefix, folder in pages.folders.items():
                    if clean.startswith(prefix):
                        return os.path.join(folder, os.path.basename(clean))
                return super().translate_path(path)

            def end_headers(self):
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def guess_type(self, path):
                if path.endswith((".js", ".mjs")):
                    return "text/javascript"
                if path.endswith(".wasm"):
                    return "application/wasm"
                return super().guess_type(path)

            def do_GET(self):
                if self.path.startswith("/data/"):
                    body = pages.data.get(self.path[len("/data/"):])
                    if body is None:
                        self.send_error(404)
                        return
                    self.send_response(200)
                    kind = "text/javascript" if self.path.endswith(".mjs") else "application/json"
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                super().do_GET()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self.send_response(204)
                self.end_headers()
                if self.path.startswith("/result/"):
                    with pages.arrived:
                        pages.results[self.path[len("/result/"):]] = json.loads(body)
                        pages.arrived.notify_all()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def put(self, name, value):
        self.data[name] = json.dumps(value).encode()

    def put_script(self, name, text):
        """A module the runner page (tests/web/run.html) imports as /data/NAME.mjs."""
        self.data[name + ".mjs"] = text.encode()

    def open(self, page, name, timeout=120, flags=()):
        """Opens `page` (a path under the source tree) in headless Chromium and
        returns what it posts to /result/NAME; raises on a timeout."""
        profile = tempfile.mkdtemp(prefix="gpgpu-chromium-")
        # GPGPU_WEB_FLAGS picks Chromium's GL, e.g. ANGLE on Mesa's llvmpipe:
        # "--use-gl=angle --use-angle=gl-egl --ignore-gpu-blocklist".
        flags = [*flags, *os.environ.get("GPGPU_WEB_FLAGS", "").split()]
        command = [chromium(), "--headless", "--no-first-run", "--no-default-browser-check",
                   "--disable-extensions", "--disable-background-networking",
                   "--user-data-dir=" + profile, *flags,
                   "http://127.0.0.1:%d/%s" % (self.port, page)]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium's sandbox refuses root
        browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            deadline = time.monotonic() + timeout
            with self.arrived:
                while name not in self.results and browser.poll() is None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError("%s posted nothing in %d s" % (page, timeout))
                    self.arrived.wait(min(left, 0.5))
            if name not in self.results:
                lines = browser.stderr.read().decode(errors="replace").strip().splitlines()
                raise BrowserEnded("Chromium ended with %s before %s posted (%s)" %
                                   (browser.returncode, page, lines[-1] if lines else "no output"))
            return self.results.pop(name)
        finally:
            if browser.poll() is None:
                os.killpg(browser.pid, signal.SIGTERM)
                try:
                    browser.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(browser.pid, signal.SIGKILL)
                    browser.wait()
            browser.stderr.close()
            shutil.rmtree(profile, ignore_errors=True)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
