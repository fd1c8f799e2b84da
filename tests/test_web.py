"""The JavaScript module (web/gpgpu.js, the library on WebGL 2) in headless
Chromium: the contract's table of mistakes with the library's own kinds and
sentences, and jobs (formats, edges, iterate, reductions, several outputs)
whose results are compared bit for bit with the native toolkit's, computed
here through the Python module on the same inputs. The jobs' values are
whole numbers, dyadic fractions or sums of two floats, so that every pass
is exact or one correctly rounded operation on any GPU, and the bits may
differ only where the library does. Skipped (ctest's code 77, one line)
where emcc or Chromium is missing or gives no WebGL 2."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

import numpy as np
import pytest

import web_harness

why = web_harness.missing()
if why and __name__ == "__main__":
    print("web: skipped: " + why)
    sys.exit(web_harness.SKIP)
if why:
    pytest.skip(why, allow_module_level=True)

import gpgpu  # noqa: E402  (only once the web tests can run)
from headless import headless_env  # noqa: E402

PROBE = os.environ.get("PROBE")
BUILD = os.environ.get("GPGPU_WEB_BUILD") or os.path.join(os.environ["GPGPU_BUILD"], "web")
CASES = ("reserved", "generated", "pass", "type", "int", "edge", "reduction", "grids", "nine",
         "output-input", "step", "dtype", "channels", "format", "passes", "feedback")
rng = np.random.default_rng(7)


def whole(shape, low=-50, high=50):
    return rng.integers(low, high, shape).astype(np.float32)


def carried(data, edge="clamp"):
    """An array as the JSON between the test and the page carries it."""
    data = np.ascontiguousarray(data)
    return {"dtype": str(data.dtype), "shape": list(data.shape), "edge": edge,
            "b64": base64.b64encode(data.tobytes()).decode()}


def decoded(out):
    raw = base64.b64decode(out["b64"])
    return np.frombuffer(raw, np.dtype(out["dtype"])).reshape(out["shape"])


EDGES = ("clamp", "wrap", "mirror", "zero")
SHIFTS = (" vec4 a = texture2D(x, location + vec2(-2.0, 0.0) * xScale);"
          " vec4 b = texture2D(x, location + vec2(3.0, 0.0) * xScale);"
          " vec4 c = texture2D(x, location + vec2(0.0, -2.0) * xScale);"
          " vec4 d = texture2D(x, location + vec2(1.0, 4.0) * xScale);"
          " gl_FragColor = a + 100.0 * b + 10000.0 * c + 1000000.0 * d;")


def jobs():
    """name: a call as both front ends make it (the page reads the same)."""
    made = {}
    for dtype in ("float32", "float16", "uint8"):
        for shape in ((5, 7), (5, 7, 2), (5, 7, 3), (5, 7, 4), (11,)):
            if dtype == "uint8":
                data = rng.integers(0, 256, shape).astype(np.uint8)
            else:
                data = rng.standard_normal(shape).astype(dtype)
            made["read %s %s" % (dtype, shape)] = {"call": "read", "arrays": {"x": carried(data)}}
    # Reads of a megabyte or more: the first one on a context times the
    # plain read against a pixel-pack buffer's, and the rest take the faster
    # (the buffer on SwiftShader, the plain read on llvmpipe): both paths,
    # each in the channels GL reads back, are held to the native bits.
    for dtype, shape in (("float32", (600, 512)), ("float32", (256, 300, 4)),
                         ("float32", (512, 520, 2)), ("uint8", (1024, 1030)),
                         ("uint8", (520, 512, 4)), ("uint8", (600, 400, 3))):
        if dtype == "uint8":
            data = rng.integers(0, 256, shape).astype(np.uint8)
        else:
            data = rng.standard_normal(shape).astype(dtype)
        made["read large %s %s" % (dtype, shape)] = {"call": "read", "arrays": {"x": carried(data)}}
    big_x, big_y = rng.standard_normal((2, 700, 512)).astype(np.float32)
    made["2x+y large"] = {"call": "run", "body": " gl_FragColor = 2.0 * texture2D(x, location)"
                          " + texture2D(y, location);", "inputs": ["x", "y"],
                          "arrays": {"x": carried(big_x), "y": carried(big_y)}}
    small = rng.integers(0, 10, (6, 5)).astype(np.float32)
    for edge in EDGES:
        made["edge " + edge] = {"call": "run", "body": SHIFTS, "inputs": ["x"],
                                "arrays": {"x": carried(small, edge)}}
    x, y = rng.standard_normal((2, 64, 48)).astype(np.float32)
    made["2x+y"] = {"call": "run", "body": " gl_FragColor = 2.0 * texture2D(x, location)"
                    " + texture2D(y, location);", "inputs": ["x", "y"],
                    "arrays": {"x": carried(x), "y": carried(y)}}
    made["several outputs"] = {
        "call": "run", "inputs": ["a", "b"], "outputs": ["total", "product", "shifted"],
        "params": {"k": "float", "n": "int", "v": "vec3"}, "values": {"k": 0.5, "n": 3, "v": [1, 2, 4]},
        "body": " vec4 p = texture2D(a, location), q = texture2D(b, location);\n"
                " out_total = p + q * k;\n out_product = p * q;\n"
                " out_shifted = vec4(v, float(n)) + p;",
        "arrays": {"a": carried(whole((9, 13, 4))), "b": carried(whole((9, 13, 4)))}}
    made["float16 output"] = {"call": "run", "body": READ_X, "inputs": ["x"], "dtype": "float16",
                              "arrays": {"x": carried(rng.standard_normal((8, 8)).astype(np.float32) * 1000)}}
    made["uint8 output"] = {"call": "run", "body": READ_X, "inputs": ["x"], "dtype": "uint8",
                            "arrays": {"x": carried(rng.integers(0, 256, (8, 8, 3)).astype(np.float32) / 255)}}
    neighbour = np.arange(10, dtype=np.float32)
    made["neighbour"] = {
        "call": "iterate", "passes": 4, "feedback": {"result": "x"}, "inputs": ["x"],
        "body": " vec2 dx = vec2(xScale.x, 0.0); vec4 v = texture2D(x, location);"
                " vec4 n = texture2D(x, location + dx);\n"
                " gl_FragColor = vec4(v.g, v.b, v.a, n.r) + 1.0;\n",
        "arrays": {"x": carried(neighbour)}}
    made["iterate"] = {
        "call": "iterate", "passes": 6, "feedback": {"result": "s"}, "inputs": ["s", "w"],
        "params": {"k": "float"}, "values": {"k": 0.25},
        "body": " gl_FragColor = texture2D(s, location) * 2.0 + float(passNumber) + k"
                " - texture2D(w, location);",
        "arrays": {"s": carried(whole((7, 5, 4), -8, 8)), "w": carried(whole((7, 5, 4), 0, 4))}}
    made["iterate stopped"] = {
        "call": "iterate", "passes": 40, "feedback": {"result": "s"}, "inputs": ["s"],
        "reduce": "max", "stopBelow": 3.0, "every": 2,
        "body": " gl_FragColor = texture2D(s, location) * 0.5;",
        "arrays": {"s": carried(whole((16, 16), 0, 4000))}}
    for op in ("sum", "min", "max"):
        for shape in ((37, 53), (100,), (9, 9, 3), (300, 260, 4)):
            made["%s %s" % (op, shape)] = {"call": op, "arrays": {"x": carried(whole(shape, -999, 999))}}
        made["%s uint8" % op] = {"call": op, "arrays": {
            "x": carried(rng.integers(0, 256, (20, 20, 4)).astype(np.uint8))}}
        made["%s map" % op] = {"call": "reduction", "op": op, "inputs": ["x"], "params": {"k": "float"},
                               "values": {"k": 3.0}, "body": " gl_FragColor = texture2D(x, location) * k;",
                               "arrays": {"x": carried(whole((33, 20, 2)))}}
    return made


READ_X = " gl_FragColor = texture2D(x, location);"


def native(ctx, job):
    """The job through the Python module: {"out": [...]} or {"numbers": [...]}."""
    arrays = {name: ctx.array(decoded(s), edge=s["edge"]) for name, s in job.get("arrays", {}).items()}
    bindings = dict(arrays, **job.get("values", {}))
    call = job["call"]
    if call == "read":
        return {"out": [arrays["x"].read()]}
    if call in ("sum", "min", "max"):
        return {"numbers": np.atleast_1d(getattr(ctx, call)(arrays["x"]))}
    if call == "reduction":
        reduction = ctx.reduction(job["body"], inputs=job["inputs"], params=job.get("params"), op=job["op"])
        return {"numbers": np.atleast_1d(reduction(**bindings))}
    kernel = ctx.kernel(job["body"], inputs=job["inputs"], outputs=job.get("outputs"),
                        params=job.get("params"))
    options = {}
    if "dtype" in job:
        options["dtype"] = job["dtype"]
    if call == "iterate":
        if "reduce" in job:
            options.update(reduce=job["reduce"], stop_below=job["stopBelow"], every=job["every"])
        result = kernel.iterate(job["passes"], job["feedback"], **bindings, **options)
    else:
        result = kernel(**bindings, **options)
    outs = list(result) if isinstance(result, tuple) else [result]
    answer = {"out": [o.read() for o in outs]}
    if call == "iterate":
        answer["passesRun"] = kernel.passes_run
        answer["fed"] = [arrays[name].read() for name in job["feedback"].values()]
    return answer


@pytest.fixture(scope="module")
def page():
    """What the suite's page posted, with the jobs it ran and the native results."""
    dist = os.path.join(BUILD, "dist")
    failure = web_harness.build(BUILD, dist)
    assert failure is None, failure
    pages = web_harness.Pages(dist)
    made = jobs()
    pages.put("suite", {"jobs": made})
    try:
        report = pages.open("tests/web/suite.html", "suite", timeout=150)
    except web_harness.BrowserEnded as ended:
        print("web: skipped: " + str(ended))
        pytest.exit("web: skipped: " + str(ended), returncode=web_harness.SKIP)
    finally:
        pages.close()
    if "failure" in report and "WebGL 2" in report["failure"]:
        print("web: skipped: " + report["failure"].splitlines()[0])
        pytest.exit("web: skipped: no WebGL 2 in headless Chromium", returncode=web_harness.SKIP)
    assert "failure" not in report, report["failure"]
    with gpgpu.Context(api="gles") as ctx:
        expected = {name: native(ctx, job) for name, job in made.items()}
    return report, made, expected


@pytest.fixture(scope="module")
def library():
    """The C++ column of the table: {case: (kind, sentence)}."""
    out = subprocess.run([PROBE, "contract"], env=headless_env(PROBE_HEADLESS="1"),
                         capture_output=True, check=True, text=True).stdout
    return {line.split("\t")[0]: tuple(line.split("\t")[1:3]) for line in out.splitlines()}


def test_the_page_runs_on_webgl_2_through_the_library(page):
    report, _, _ = page
    assert report["api"] == "gles"


@pytest.mark.parametrize("case", CASES)
def test_each_mistake_gets_the_library_s_kind_and_sentence(page, library, case):
    report, _, _ = page
    assert set(report["mistakes"]) == set(CASES)
    got = report["mistakes"][case]
    if got is None:
        pytest.skip("the JavaScript module has no words for this mistake")
    assert (got.get("kind"), got.get("message")) == library[case], got
    assert got["cls"] == "MisuseError"
    assert got["unchanged"], "%s built a GL program" % case


def test_a_kernel_reading_its_output_is_told_in_the_python_module_s_words(page):
    with gpgpu.Context(api="gles") as ctx:
        x = ctx.zeros((2, 4, 4))
        with pytest.raises(gpgpu.MisuseError) as raised:
            ctx.kernel(READ_X, inputs=("x",))(x=x, out=x)
    assert page[0]["selfRead"] == {"kind": "MISUSE", "message": str(raised.value),
                                   "cls": "MisuseError"}
    assert "'result'" in str(raised.value)


def test_a_build_error_carries_the_log_and_the_line(page):
    build = page[0]["build"]
    assert build["kind"] == "BUILD" and build["cls"] == "BuildError"
    assert build["line"] == 1 and build["section"] == "kernel body"
    assert "undeclared" in build["log"]


jobs.names = list(jobs())


@pytest.mark.parametrize("name", [n for n in jobs.names if not n.startswith("edge zero")])
def test_the_job_gives_the_native_toolkit_s_bits(page, name):
    report, _, expected = page
    got, want = report["jobs"][name], expected[name]
    assert "error" not in got, got
    if "numbers" in want:
        np.testing.assert_array_equal(np.array(got["numbers"], np.float32), want["numbers"])
        return
    for key in ("out", "fed"):
        for g, w in zip(got.get(key, []), want.get(key, [])):
            assert g["shape"] == list(w.shape) and g["dtype"] == str(w.dtype), (g["shape"], w.shape)
            assert decoded(g).tobytes() == np.ascontiguousarray(w).tobytes(), (decoded(g), w)
        assert len(got.get(key, [])) == len(want.get(key, []))
    assert got.get("passesRun") == want.get("passesRun")


def test_the_neighbour_kernel_reads_zeros_past_the_end(page):
    # Four passes of the right-neighbour kernel over 0..9, on the host.
    p = np.zeros(12, np.float32)
    p[:10] = np.arange(10)
    for _ in range(4):
        q = np.zeros(12, np.float32)
        for t in range(3):
            right = min(t + 1, 2)
            q[4 * t:4 * t + 3] = p[4 * t + 1:4 * t + 4] + 1
            q[4 * t + 3] = p[4 * right] + 1
        q[10:] = 0  # the padding, zeros before every pass
        p = q
    got = decoded(page[0]["jobs"]["neighbour"]["out"][0])
    np.testing.assert_array_equal(got, p[:10])


def test_zero_edges_are_refused_with_a_sentence(page):
    got = page[0]["jobs"]["edge zero"]["error"]
    assert got["kind"] == "MISSING_FEATURE" and got["cls"] == "MissingFeatureError"
    assert "GL_CLAMP_TO_BORDER" in got["message"]


def picture(data_url):
    from PIL import Image
    import io
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(data_url.split(",", 1)[1]))))


def test_the_demo_page_runs_its_simulation_and_filters_its_photo(dist):
    pages = web_harness.Pages(dist)
    try:
        report = pages.open("web/demo/index.html?steps=100&report=demo", "demo", timeout=120)
    finally:
        pages.close()
    assert report["steps"] == 100
    assert report["errors"] == ["", ""]
    simulation, photo = picture(report["simulation"]), picture(report["photo"])
    assert simulation.shape[:2] == (256, 256) and photo.shape[:2] == (160, 160)
    for shown in (simulation, photo):
        colours = np.unique(shown.reshape(-1, shown.shape[-1]), axis=0)
        assert len(colours) > 16, "the canvas is blank"
        assert shown[..., 3].min() == 255  # drawn everywhere


IMPORT = 'import * as gpgpu from "./gpgpu.js";'


def page_scripts():
    """docs/web.md's and the README's JavaScript blocks (shown as text), each
    with what its `// prints ...` comments say it logs, in order."""
    text = ""
    for page in (("docs", "web.md"), ("README.md",)):
        with open(os.path.join(web_harness.ROOT, *page), encoding="utf-8") as f:
            text += f.read()
    found = []
    for block in re.findall(r"^```text\n(.*?)^```$", text, re.S | re.M):
        if block.startswith(IMPORT):
            found.append((block, re.findall(r"// prints (.*)$", block, re.M)))
    return found


def test_the_docs_javascript_runs_as_shown(dist):
    scripts = page_scripts()
    assert len(scripts) >= 3
    pages = web_harness.Pages(dist)
    try:
        for n, (script, printed) in enumerate(scripts):
            pages.put_script("docs%d" % n, script.replace(IMPORT, IMPORT.replace("./", "/web/")))
            report = pages.open("tests/web/run.html?script=docs%d" % n, "docs%d" % n, timeout=60)
            assert report["error"] is None, report
            assert report["logs"] == printed
    finally:
        pages.close()


@pytest.fixture(scope="module")
def dist(page):
    return os.path.join(BUILD, "dist")


def test_the_declarations_take_the_module_s_calls():
    tsc = shutil.which("tsc")
    if not tsc:
        pytest.skip("tsc is missing (Debian's node-typescript)")
    check = os.path.join(web_harness.ROOT, "tests", "web", "types_check.ts")
    result = subprocess.run([tsc, "--noEmit", "--strict", "--target", "es2020", "--module", "es2020",
                             "--moduleResolution", "node", check], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_npm_packs_the_module_offline_at_the_toolkit_s_version(dist):
    if not shutil.which("npm"):
        pytest.skip("npm is missing")
    web = os.path.join(web_harness.ROOT, "web")
    with open(os.path.join(web, "package.json")) as f:
        package = json.load(f)
    with open(os.path.join(web_harness.ROOT, "CMakeLists.txt")) as f:
        version = re.search(r"project\(gpgpu VERSION ([0-9.]+)", f.read()).group(1)
    assert package["version"] == version
    with tempfile.TemporaryDirectory() as folder:
        for name in ("gpgpu.js", "gpgpu.d.ts", "package.json", "README.md"):
            shutil.copy(os.path.join(web, name), folder)
        shutil.copytree(dist, os.path.join(folder, "dist"))
        env = dict(os.environ, npm_config_cache=os.path.join(folder, ".npm"))
        result = subprocess.run(["npm", "pack", "--offline", "--json"], cwd=folder, env=env,
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        packed = json.loads(result.stdout)[0]["filename"]
        with tarfile.open(os.path.join(folder, packed)) as tar:
            names = set(tar.getnames())
    assert {"package/" + f for f in package["files"]} <= names


if __name__ == "__main__":
    # As ctest runs it: 77 (skipped) where the browser gives no WebGL 2.
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider"]))
