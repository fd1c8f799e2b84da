"""The browser's benchmark rows: builds the module (as the web test does,
into BUILD/web), opens web/bench/bench.html in headless Chromium and prints
each peer's median milliseconds a row, then the same rows on the native
toolkit through the Python module. gpu.js joins where npm can fetch it.

    /usr/bin/python3 web/bench/run.py [--build build] [--repeats 5] [--llvmpipe]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import web_harness  # noqa: E402

ROWS = ("2x+y new arrays", "2x+y resident", "heat x100")
LLVMPIPE = "--use-gl=angle --use-angle=gl-egl --ignore-gpu-blocklist"


def gpujs(folder):
    """gpu.js's browser build from npm into `folder`, or None where npm cannot fetch it."""
    script = os.path.join(folder, "gpu-browser.min.js")
    if os.path.exists(script):
        return script
    if not shutil.which("npm"):
        return None
    os.makedirs(folder, exist_ok=True)
    try:
        packed = subprocess.run(["npm", "pack", "gpu.js@2", "--silent"], cwd=folder, timeout=120,
                                capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        return None
    if packed.returncode != 0:
        return None
    tarball = os.path.join(folder, packed.stdout.strip().splitlines()[-1])
    with tarfile.open(tarball) as tar:
        member = tar.getmember("package/dist/gpu-browser.min.js")
        with tar.extractfile(member) as source, open(script, "wb") as target:
            shutil.copyfileobj(source, target)
    return script


def native_rows(repeats):
    """The same rows on the native toolkit (headless, the Python module)."""
    import numpy as np
    import gpgpu

    n, h = 2048, 1024
    rng = np.random.default_rng(1)
    x, y = rng.random((2, n, n), np.float32) - np.float32(0.5)
    hot = np.zeros((h, h), np.float32)
    hot[h // 4:3 * h // 4, h // 4:3 * h // 4] = 1
    axpy_body = " gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);"
    heat_body = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
                 " vec4 c = texture2D(u, location);\n"
                 " gl_FragColor = c + 0.2 * (texture2D(u, location - dx) + texture2D(u, location + dx)"
                 " + texture2D(u, location - dy) + texture2D(u, location + dy) - 4.0 * c);")
    with gpgpu.Context() as ctx:
        axpy = ctx.kernel(axpy_body, inputs=("x", "y"))
        heat = ctx.kernel(heat_body, inputs=("u",))
        rx, ry, out = ctx.array(x), ctx.array(y), ctx.zeros((n, n))

        def new_arrays():
            return axpy(x=ctx.array(x), y=ctx.array(y)).read()

        def resident():
            axpy(x=rx, y=ry, out=out)
            ctx.finish()

        def heat100():
            return heat.iterate(100, {"result": "u"}, u=ctx.array(hot)).read()

        assert np.array_equal(new_arrays(), 2 * x + y)
        resident()
        assert np.array_equal(out.read(), 2 * x + y)
        heat100()
        rows = dict(zip(ROWS, (new_arrays, resident, heat100)))
        times = {row: [] for row in ROWS}
        for _ in range(repeats):
            for row in ROWS:
                start = time.perf_counter()
                rows[row]()
                times[row].append((time.perf_counter() - start) * 1000)
        return ctx.renderer, {row: sorted(t)[len(t) // 2] for row, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--llvmpipe", action="store_true",
                        help="Chromium's WebGL on ANGLE over Mesa's llvmpipe, not SwiftShader")
    args = parser.parse_args()
    why = web_harness.missing()
    if why:
        sys.exit("web bench: " + why)
    build = os.path.join(args.build, "web")
    dist = os.path.join(build, "dist")
    failure = web_harness.build(build, dist)
    if failure:
        sys.exit(failure)
    peers = os.path.join(build, "peers")
    found = gpujs(peers)
    flags = LLVMPIPE.split() if args.llvmpipe else []
    pages = web_harness.Pages(dist, {"/peers/": peers})
    try:
        report = pages.open("web/bench/bench.html?repeats=%d" % args.repeats, "bench",
                            timeout=900, flags=flags)
    finally:
        pages.close()
    if "failure" in report:
        sys.exit("web bench: " + report["failure"])
    print("Chromium's WebGL: %s; gpu.js: %s; median of %d" % (
        "ANGLE on llvmpipe" if args.llvmpipe else "SwiftShader",
        "from npm" if found else "not fetched", args.repeats))
    print("%-22s %16s %16s %12s  %s" % ("peer", *ROWS, "read-back"))
    for peer in report["peers"]:
        print("%-22s %13.1f ms %13.1f ms %9.1f ms  %s" % (peer["name"], *(peer["ms"][r] for r in ROWS),
                                                         peer["readBack"]))
    sys.path.insert(0, os.path.join(args.build, "python"))
    renderer, native = native_rows(args.repeats)
    print("%-22s %13.1f ms %13.1f ms %9.1f ms  (%s)" % ("native (Python)", *(native[r] for r in ROWS),
                                                       renderer))


if __name__ == "__main__":
    main()
