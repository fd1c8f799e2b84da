"""Kernels over Dask arrays on a real cluster of worker processes."""

import concurrent.futures
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

cloudpickle = pytest.importorskip("cloudpickle")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import gpgpu  # noqa: E402
import gpgpu.dask as gd  # noqa: E402

# The most seconds any wait of these tests gives a computation or a call to
# a cluster: a hang fails the test instead of holding the suite.
WAIT = 600


def bounded(function, *args, timeout=60, **kwargs):
    """`function(*args, **kwargs)` (a call to a cluster that may not answer),
    waited on for at most `timeout` seconds."""
    return gd._in_background(function, *args, **kwargs).result(timeout)


def computed(client, *graphs):
    """The graphs computed on the cluster, each waited on for at most WAIT
    seconds: one result, or a list of them for several graphs."""
    futures = client.compute(list(graphs))
    results = [future.result(WAIT) for future in futures]
    return results[0] if len(results) == 1 else results

HEAT = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
        " vec4 c = texture2D(u, location);\n"
        " gl_FragColor = c + 0.2 * (texture2D(u, location - dx) + texture2D(u, location + dx)\n"
        "     + texture2D(u, location - dy) + texture2D(u, location + dy) - 4.0 * c);\n")


# A value moves one texel a pass and never fades, so a halo one texel too
# shallow shows in the result (a diffusion's error fades below float32's
# precision before it gets that far).
DILATE = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
          " gl_FragColor = max(max(texture2D(u, location), texture2D(u, location - dx)),\n"
          "     max(max(texture2D(u, location + dx), texture2D(u, location - dy)),\n"
          "         texture2D(u, location + dy)));\n")


def start_state(side):
    rng = np.random.default_rng(7)
    u = rng.uniform(0, 1, (side, side, 4)).astype(np.float32)
    u[side // 3:side // 2, side // 4:side // 2] = 4.0  # a hot block across chunk edges
    return u


def one_context(u, passes, edge, body=HEAT):
    """The same run on one context, the whole array at once."""
    with gpgpu.Context() as ctx:
        k = ctx.kernel(body, inputs=("u",))
        return k.iterate(passes, {"result": "u"}, u=ctx.array(u, edge=edge)).numpy()


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes of one thread each, and a client; stopped after."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, scheduler_port=0,
                                       silence_logs=40)
    client = distributed.Client(cluster)
    port = int(cluster.scheduler_address.rsplit(":", 1)[1])
    yield client, None
    pids = list(bounded(client.run, os.getpid).values())  # the workers as they are now
    client.close(timeout=60)
    cluster.close(timeout=60)
    # Nothing is left behind: the worker processes are gone, the port is free.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and any(_alive(p) for p in pids):
        time.sleep(0.1)
    assert not any(_alive(p) for p in pids)
    # Nothing listens on the scheduler's port any more (a bind could still
    # fail on connections in TIME_WAIT, which are no one's).
    with socket.socket() as s, pytest.raises(ConnectionRefusedError):
        s.connect(("127.0.0.1", port))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of ours would still answer: it is gone once reaped.
    try:
        return os.waitpid(pid, os.WNOHANG) == (0, 0)
    except ChildProcessError:
        return True


@pytest.mark.heavy
@pytest.mark.parametrize("edge", ["clamp", "wrap"])
def test_heat_in_chunks_is_bit_for_bit_one_context(cluster, edge):
    client, _ = cluster
    u = start_state(1024)
    chunked = da.from_array(u, chunks=(256, 256, 4))
    result = gd.iterate(HEAT, {"u": chunked}, passes=64, reach=1, edge=edge)
    np.testing.assert_array_equal(computed(client, result), one_context(u, 64, edge))


@pytest.mark.parametrize("edge", ["clamp", "wrap", "zero", "mirror"])
def test_a_stencil_that_carries_values_far_is_exact_too(cluster, edge):
    client, _ = cluster
    u = np.random.default_rng(5).uniform(0, 1, (192, 160, 4)).astype(np.float32) ** 8
    chunked = da.from_array(u, chunks=(64, 48, 4))
    result = gd.iterate(DILATE, {"u": chunked}, passes=20, reach=1, edge=edge,
                        passes_per_round=6)
    np.testing.assert_array_equal(computed(client, result),
                                  one_context(u, 20, edge, DILATE))


# What a pass adds depends on its number and the texel's place in the whole
# array; the neighbour makes the halo matter.
PLACED = (" vec4 v = texture2D(u, location);\n"
          " gl_FragColor = v + vec4(float(passNumber), wholeTexel.x, wholeTexel.y,"
          " wholeSize.x * 0.001)")
NEIGHBOUR = " + 0.5 * texture2D(u, location + vec2(uScale.x, 0.0))"


@pytest.mark.parametrize("edge", ["clamp", "wrap"])
def test_pass_numbers_and_places_in_chunks_are_the_whole_arrays(cluster, edge):
    client, _ = cluster
    u = np.random.default_rng(11).uniform(0, 1, (37, 53, 4)).astype(np.float32)
    chunked = da.from_array(u, chunks=(16, 16, 4))  # sides of 16, 16 and 5
    stencil = PLACED + NEIGHBOUR + ";\n"
    # Rounds of 3, 3 and 1 passes: the last round starts at pass 7.
    result = gd.iterate(stencil, {"u": chunked}, passes=7, reach=1, edge=edge,
                        passes_per_round=3)
    np.testing.assert_array_equal(computed(client, result),
                                  one_context(u, 7, edge, stencil))
    blocks = gd.map_blocks(PLACED + ";\n", {"u": chunked})
    np.testing.assert_array_equal(computed(client, blocks),
                                  one_context(u, 1, edge, PLACED + ";\n"))


# Two state arrays, each read by both updates: a round's halo must carry
# both. {u} and {v} are the names the body writes its next values as.
GRAY_SCOTT = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
              " float a = texture2D(u, location).r, b = texture2D(v, location).r;\n"
              " float la = texture2D(u, location - dx).r + texture2D(u, location + dx).r\n"
              "     + texture2D(u, location - dy).r + texture2D(u, location + dy).r - 4.0 * a;\n"
              " float lb = texture2D(v, location - dx).r + texture2D(v, location + dx).r\n"
              "     + texture2D(v, location - dy).r + texture2D(v, location + dy).r - 4.0 * b;\n"
              " float r = a * b * b;\n"
              " out_{u} = vec4(a + 0.2 * la - r + F * (1.0 - a));\n"
              " out_{v} = vec4(b + 0.1 * lb + r - (F + k) * b);\n")


@pytest.mark.parametrize("edge", ["clamp", "wrap"])
def test_two_state_arrays_in_chunks_are_bit_for_bit_one_context(cluster, edge):
    client, _ = cluster
    rng = np.random.default_rng(13)
    u = rng.uniform(0.9, 1, (40, 36)).astype(np.float32)
    v = rng.uniform(0, 0.1, (40, 36)).astype(np.float32)
    v[14:26, 12:24] = 0.5  # a seed across the chunks' edges
    params = {"F": 0.04, "k": 0.06}
    state = {"u": da.from_array(u, chunks=(20, 18)), "v": da.from_array(v, chunks=(20, 18))}
    # Rounds of 4, 4 and 1 passes over a 2 x 2 grid of chunks.
    got_u, got_v = computed(client, *gd.iterate(GRAY_SCOTT.format(u="u", v="v"), state, passes=9,
                                                reach=1, params=params, edge=edge,
                                                passes_per_round=4))
    with gpgpu.Context() as ctx:
        k = ctx.kernel(GRAY_SCOTT.format(u="u2", v="v2"), inputs=("u", "v"), outputs=("u2", "v2"),
                       params={"F": "float", "k": "float"})
        want_u, want_v = k.iterate(9, {"u2": "u", "v2": "v"}, u=ctx.array(u, edge=edge),
                                   v=ctx.array(v, edge=edge), **params)
        want_u, want_v = want_u.numpy(), want_v.numpy()
    assert got_u.dtype == np.float32 and got_u.shape == u.shape
    assert not np.array_equal(want_u, u) and not np.array_equal(want_v, v)
    assert np.array_equal(got_u, want_u) and np.array_equal(got_v, want_v)


def test_elementwise_outputs_and_sum_agree_with_numpy(cluster):
    client, _ = cluster
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, (300, 200, 4)).astype(np.float32)
    y = rng.uniform(-1, 1, (300, 200, 4)).astype(np.float32)
    dx = da.from_array(x, chunks=(128, 96, 4))
    dy = da.from_array(y, chunks=(128, 96, 4))
    s, d = gd.map_blocks(" vec4 a = texture2D(x, location), b = texture2D(y, location);\n"
                         " out_s = k * a + b;\n out_d = a - b;\n",
                         {"x": dx, "y": dy}, outputs=("s", "d"), params={"k": 2.0})
    s, d = computed(client, s, d)
    np.testing.assert_array_equal(s, np.float32(2) * x + y)
    np.testing.assert_array_equal(d, x - y)
    total = computed(client, gd.reduce(dx, "sum"))
    exact = x.astype(np.float64).sum(axis=(0, 1))
    magnitude = np.abs(x).astype(np.float64).sum(axis=(0, 1))
    # A float32 tree in each chunk: about log2(texels of a chunk) roundings.
    bound = (np.ceil(np.log2(128 * 96)) + 1) * 2.0 ** -24 * magnitude
    assert np.all(np.abs(total - exact) <= bound), (total, exact, bound)
    np.testing.assert_array_equal(computed(client, gd.reduce(dx, "max")), x.max(axis=(0, 1)))


def test_the_glsl_option_reaches_each_chunks_kernel(cluster):
    """GLSL 1.30's integer operations in chunks on the compatibility
    profile; the library's refusal, raised where the graph is computed, on
    the other APIs."""
    client, _ = cluster
    x = np.random.default_rng(8).uniform(0, 60, (70, 50, 4)).astype(np.float32)
    dx = da.from_array(x, chunks=(32, 24, 4))
    mapped = gd.map_blocks(" ivec4 i = ivec4(round(texture2D(x, location)));\n"
                           " gl_FragColor = vec4((i.x & 12) | (i.y >> 2), i.z ^ i.w, 0.0, 1.0);\n",
                           {"x": dx}, glsl="1.30")
    # Each pass halves the state's whole part by a shift: 3 passes, 3 shifts.
    shifted = gd.iterate(" gl_FragColor = vec4(ivec4(round(texture2D(u, location))) >> 1);\n",
                         {"u": dx}, 3, 1, glsl="1.30")
    if os.environ.get("GPGPU_GL_API", "compat") != "compat":
        with pytest.raises(gpgpu.MisuseError) as refused:
            computed(client, mapped)
        assert "a kernel's GLSL is chosen on the compatibility profile only" in str(refused.value)
        return
    got, state = computed(client, mapped, shifted)
    i = np.round(x).astype(np.int32)
    want = np.stack([(i[..., 0] & 12) | (i[..., 1] >> 2), i[..., 2] ^ i[..., 3],
                     np.zeros(x.shape[:2]), np.ones(x.shape[:2])], axis=-1).astype(np.float32)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(state, (i >> 3).astype(np.float32))


@pytest.mark.heavy
def test_a_worker_killed_while_its_tasks_run(cluster):
    client, _ = cluster
    u = start_state(512)
    chunked = da.from_array(u, chunks=(128, 128, 4))
    result = client.compute(gd.iterate(HEAT, {"u": chunked}, passes=48, reach=1,
                                       passes_per_round=8))
    # Once a task of this graph is running on a worker, kill that worker's
    # process outright; its nanny starts a new one and Dask runs its tasks again.
    victim = None
    deadline = time.monotonic() + 60
    while victim is None and time.monotonic() < deadline and not result.done():
        busy = [w for w, tasks in bounded(client.processing).items() if tasks]
        if busy:
            victim = bounded(client.run, os.getpid, workers=[busy[0]])[busy[0]]
            os.kill(victim, signal.SIGKILL)
        time.sleep(0.01)
    assert victim is not None, "no task was seen running"
    np.testing.assert_array_equal(result.result(WAIT), one_context(u, 48, "clamp"))


def numpy_heat(block, count):
    """HEAT's passes in NumPy, for Dask's own map_overlap to carry."""
    for _ in range(count):
        p = np.pad(block, ((1, 1), (1, 1), (0, 0)), mode="edge")
        block = block + np.float32(0.2) * (p[:-2, 1:-1] + p[2:, 1:-1] + p[1:-1, :-2]
                                           + p[1:-1, 2:] - 4 * block)
    return block


def the_512_job(u):
    """512 x 512 texels in chunks of 128, 256 passes: gpgpu.dask's graph and
    Dask's own map_overlap of the same rounds."""
    ours = gd.iterate(HEAT, {"u": u}, passes=256, reach=1)
    plain = u
    for count in gd.rounds(256, 1, u.chunks):
        plain = plain.map_overlap(numpy_heat, depth={0: count, 1: count, 2: 0}, boundary="none",
                                  dtype=np.float32, count=count)
    return ours, plain


def pickled(array):
    """The graph pickled whole, and task by task as distributed sends it to
    its scheduler: (bytes whole, bytes of all tasks, each task's pickle)."""
    graph = dict(array.__dask_graph__())
    tasks = [cloudpickle.dumps(task) for task in graph.values()]
    return len(cloudpickle.dumps(graph)), sum(map(len, tasks)), tasks


@pytest.mark.parametrize("made", ["from NumPy", "in chunks"])
def test_a_graph_carries_each_chunk_and_the_kernel_once(made):
    """Each task holds its own chunk (and names its halo), never the whole
    array, and the kernel's text travels once: the graph is within 1.5 times
    the size of Dask's own map_overlap on the same job."""
    if made == "from NumPy":  # the array is one key of the graph, each chunk a slice of it
        u = da.from_array(start_state(512), chunks=(128, 128, 4))
    else:  # every chunk made where it is needed: the graph is the tasks alone
        u = da.random.RandomState(7).random_sample((512, 512, 4), chunks=(128, 128, 4))
        u = u.astype(np.float32)
    ours, plain = the_512_job(u)
    whole, by_task, tasks = pickled(ours)
    plain_whole, plain_by_task, _ = pickled(plain)
    assert whole <= 1.5 * plain_whole, (whole, plain_whole)
    assert by_task <= 1.5 * plain_by_task, (by_task, plain_by_task)
    assert sum(task.count(HEAT.encode()) for task in tasks) == 1


@pytest.mark.heavy
def test_the_512_job_in_chunks_is_bit_for_bit_one_context(cluster):
    client, _ = cluster
    u = start_state(512)
    ours, _ = the_512_job(da.from_array(u, chunks=(128, 128, 4)))
    np.testing.assert_array_equal(computed(client, ours), one_context(u, 256, "clamp"))


class Faults:
    """A cluster of its own for a test that stops or kills its workers: a
    scheduler that drops a worker whose heartbeats stop for 3 s (so that a
    stopped one's tasks move on, by Dask's own rule) and lets a task outlive
    many killed workers."""

    def __init__(self, workers):
        with dask.config.set({"distributed.scheduler.worker-ttl": "3s",
                              "distributed.scheduler.allowed-failures": 50}):
            self.cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                                    processes=True, dashboard_address=None,
                                                    scheduler_port=0, silence_logs=50)
        self.client = distributed.Client(self.cluster)
        self.client.wait_for_workers(workers, timeout=WAIT)

    def pids(self):
        """Each worker's process, by address, of those that answer now."""
        return bounded(self.client.run, os.getpid, on_error="ignore")

    def close(self):
        self.client.close(timeout=60)
        self.cluster.close(timeout=60)


def small_job():
    u = np.random.default_rng(17).uniform(0, 1, (96, 80, 4)).astype(np.float32) ** 8
    graph = gd.iterate(DILATE, {"u": da.from_array(u, chunks=(32, 40, 4))}, passes=12, reach=1,
                       passes_per_round=4)
    return graph, one_context(u, 12, "clamp", DILATE)


@pytest.mark.heavy
@pytest.mark.parametrize("when", ["building the graph", "computing"])
def test_a_stopped_worker_holds_neither_the_graph_nor_the_compute(when):
    faults = Faults(2)
    stopped = None
    try:
        if when == "computing":
            graph, want = small_job()  # the workers checked while both run
        (address, stopped), = sorted(faults.pids().items())[:1]
        os.kill(stopped, signal.SIGSTOP)
        if when == "building the graph":
            # The first graph asks both workers and waits at most PROBE_WAIT
            # for the stopped one; the next does not ask it again.
            for most in (gd.PROBE_WAIT + 10, 10):
                start = time.monotonic()
                graph, want = small_job()
                assert time.monotonic() - start < most
        # Its tasks move on to the other once the scheduler drops it.
        np.testing.assert_array_equal(computed(faults.client, graph), want)
        assert address not in bounded(faults.client.scheduler_info)["workers"]
    finally:
        if stopped is not None:
            try:
                os.kill(stopped, signal.SIGCONT)
            except ProcessLookupError:
                pass  # its nanny ended it once the scheduler had dropped it
        faults.close()


@pytest.mark.heavy
def test_workers_killed_every_few_seconds():
    """Graphs built and computed while a worker is killed every 2 s: each
    result is one context's, and no kill surfaces as an error of ours."""
    faults = Faults(3)
    killed, stop = [], threading.Event()

    def kill_now_and_then():
        # A worker its nanny has just started first: the check is asking it.
        seen = set(faults.pids().values())
        while not stop.wait(2):
            pids = set(faults.pids().values())
            if pids:
                victim = random.Random(len(killed)).choice(sorted(pids - seen or pids))
                seen |= pids
                os.kill(victim, signal.SIGKILL)
                killed.append(victim)

    killer = threading.Thread(target=kill_now_and_then, daemon=True)
    try:
        killer.start()
        deadline = time.monotonic() + 20
        runs = 0
        while runs < 3 or (len(killed) < 3 and time.monotonic() < deadline):
            graph, want = small_job()
            np.testing.assert_array_equal(computed(faults.client, graph), want)
            runs += 1
    finally:
        stop.set()
        killer.join(WAIT)
        faults.close()
    assert len(killed) >= 3, killed


# The client's side of the cluster across namespaces, run in a namespace of
# its own: the documented doubling and a heat run, each against one context,
# with the second worker cut off from the bridge for 3 s while the heat
# run's tasks are out, then joined again. Prints what the test asserts.
ACROSS = """
import json, subprocess, sys, time
import dask.array as da, numpy as np
import gpgpu, gpgpu.dask as gd
from distributed import Client
sys.path.insert(0, sys.argv[3])
from test_dask import HEAT, DOUBLE, start_state, one_context
bridge, link = sys.argv[2].split(":")
with Client(sys.argv[1], timeout=60) as client:
    client.wait_for_workers(2, timeout=120)
    hosts = sorted(w.rsplit(":", 1)[0] for w in client.scheduler_info()["workers"])
    x = np.random.default_rng(3).uniform(-1, 1, (256, 192, 4)).astype(np.float32)
    doubled = gd.map_blocks(DOUBLE, {"x": da.from_array(x, chunks=(128, 96, 4))})
    doubled = client.compute(doubled).result(300)
    u = start_state(512)
    heat = client.compute(gd.iterate(HEAT, {"u": da.from_array(u, chunks=(128, 128, 4))},
                                     passes=128, reach=1))
    subprocess.run(["ip", "-n", bridge, "link", "set", link, "down"], check=True)
    time.sleep(3)
    cut_while_computing = not heat.done()
    subprocess.run(["ip", "-n", bridge, "link", "set", link, "up"], check=True)
    heat = heat.result(300)
with gpgpu.Context() as ctx:
    twice = ctx.kernel(DOUBLE, inputs=("x",))(x=ctx.array(x)).numpy()
print(json.dumps({"hosts": hosts, "doubled": bool(np.array_equal(doubled, twice)),
                  "heat": bool(np.array_equal(heat, one_context(u, 128, "clamp"))),
                  "cut_while_computing": cut_while_computing}))
"""


def namespaces_refused():
    """Why this process cannot make network namespaces, or None."""
    if os.geteuid() != 0:
        return "not root"
    try:
        made = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30)
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    if made.returncode or listed.returncode:
        return (made.stderr or listed.stderr).decode().strip()
    return None


@pytest.mark.heavy
def test_a_cluster_across_network_namespaces_on_one_bridge():
    """A scheduler, two workers and the client, each in a network namespace of
    its own, on one bridge: as four hosts. A worker partitioned and healed
    mid-job; every result one context's, bit for bit."""
    refused = namespaces_refused()
    if refused:
        pytest.skip("network namespaces cannot be made here (%s): the cluster across "
                    "namespaces is not run" % refused)
    tag = "gpgpu-dask-%d-" % os.getpid()  # a run's own namespaces, beside other runs'
    bridge, roles = tag + "b", ["s", "w0", "w1", "c"]
    address = {role: "10.213.0.%d" % (10 + i) for i, role in enumerate(roles)}

    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=30)

    made, processes = [], []
    env = dict(os.environ, LP_NUM_THREADS="2")
    try:
        for ns in [bridge] + [tag + role for role in roles]:
            ip("netns", "add", ns)
            made.append(ns)
        ip("-n", bridge, "link", "add", "br0", "type", "bridge")
        ip("-n", bridge, "link", "set", "br0", "up")
        for role in roles:
            ns = tag + role
            ip("-n", bridge, "link", "add", "v" + role, "type", "veth", "peer", "name", "eth0",
               "netns", ns)
            ip("-n", bridge, "link", "set", "v" + role, "master", "br0", "up")
            ip("-n", ns, "addr", "add", address[role] + "/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")
            ip("-n", ns, "link", "set", "lo", "up")

        def start(role, *command):
            processes.append(subprocess.Popen(
                ["ip", "netns", "exec", tag + role, sys.executable] + list(command), env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        scheduler = "tcp://%s:8786" % address["s"]
        start("s", "-m", "distributed.cli.dask_scheduler", "--host", address["s"], "--port",
              "8786", "--no-dashboard")
        for role in ("w0", "w1"):
            start(role, "-m", "distributed.cli.dask_worker", scheduler, "--host", address[role],
                  "--nthreads", "1", "--no-dashboard")
        driven = subprocess.run(
            ["ip", "netns", "exec", tag + "c", sys.executable, "-c", ACROSS, scheduler,
             "%s:vw1" % bridge, os.path.dirname(os.path.abspath(__file__))],
            env=env, capture_output=True, text=True, timeout=WAIT)
        assert driven.returncode == 0, driven.stderr[-3000:]
        told = json.loads(driven.stdout.strip().splitlines()[-1])
        assert told["hosts"] == ["tcp://" + address["w0"], "tcp://" + address["w1"]]
        # The worker was cut off while the heat run's tasks were out (it
        # cannot finish without the halos of that worker's chunks).
        assert told["doubled"] and told["heat"] and told["cut_while_computing"], told
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(30)
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


def test_rounds_and_halo_cost():
    assert gd.rounds(64, 1, ((256,) * 4, (256,) * 4, (4,))) == [32, 32]
    assert gd.rounds(10, 2, ((64,), (64,), (4,)), passes_per_round=4) == [4, 4, 2]
    with pytest.raises(ValueError):
        gd.rounds(10, 1, ((8,), (8,), (4,)), passes_per_round=9)
    assert gd.halo_cost(256, 32, 1) == pytest.approx((320 ** 2 - 256 ** 2) / 256 ** 2)


def test_grey_rgb_half_and_byte_arrays_in_chunks_are_one_contexts(cluster):
    client, _ = cluster
    rng = np.random.default_rng(21)
    grey = rng.uniform(0, 1, (37, 53)).astype(np.float32)
    photo = rng.integers(0, 256, (37, 53, 3), dtype=np.uint8)
    half = rng.uniform(0, 1, (37, 53, 2)).astype(np.float16)
    chunks = (16, 16)
    # A blur of a uint8 photo, in rounds, with a one-channel float input beside it.
    blur = (" vec2 dx = vec2(pScale.x, 0.0), dy = vec2(0.0, pScale.y);\n"
            " gl_FragColor = (texture2D(p, location) + texture2D(p, location - dx)"
            " + texture2D(p, location + dx) + texture2D(p, location - dy)"
            " + texture2D(p, location + dy)) * 0.2 * texture2D(g, location).r;\n")
    result = gd.iterate(blur, {"p": da.from_array(photo, chunks=chunks + (3,))}, passes=5,
                        reach=1, inputs={"g": da.from_array(grey, chunks=chunks)},
                        passes_per_round=2)
    assert result.dtype == np.uint8 and result.shape == photo.shape
    with gpgpu.Context() as ctx:
        k = ctx.kernel(blur, inputs=("p", "g"))
        want = k.iterate(5, {"result": "p"}, p=ctx.array(photo), g=ctx.array(grey)).numpy()
        twice = ctx.kernel("gl_FragColor = 2.0 * texture2D(h, location);", inputs=("h",))
        doubled = twice(h=ctx.array(half)).numpy()
    np.testing.assert_array_equal(computed(client, result), want)
    blocks = gd.map_blocks("gl_FragColor = 2.0 * texture2D(h, location);",
                           {"h": da.from_array(half, chunks=chunks + (2,))})
    assert blocks.dtype == np.float16
    np.testing.assert_array_equal(computed(client, blocks), doubled)
    sums = computed(client, gd.reduce(da.from_array(photo, chunks=chunks + (3,))))
    np.testing.assert_array_equal(sums, photo.sum(axis=(0, 1)))  # whole bytes: exact
    maxima = computed(client, gd.reduce(da.from_array(grey, chunks=chunks), "max"))
    assert maxima.tolist() == [grey.max()]


def test_refusals():
    x = da.zeros((8, 8, 4), chunks=(4, 4, 4), dtype=np.float32)
    # Each when the graph is built: (the call, the exception, its message).
    cases = [
        (lambda: gd.iterate(HEAT, {"u": x}, 4, 1, edge="bounce"), gpgpu.MisuseError,
         "^'bounce' is not an edge mode: give clamp, wrap, mirror or zero$"),
        (lambda: gd.map_blocks(HEAT, {"u": x}, edges={"u": "bounce"}), gpgpu.MisuseError,
         "is not an edge mode"),
        (lambda: gd.map_blocks(HEAT, {"u": da.zeros((8, 8, 5), chunks=4)}), gpgpu.MisuseError,
         r"\(8, 8, 5\) cannot map to texels"),
        (lambda: gd.map_blocks(HEAT, {"u": da.zeros((8,), chunks=4)}), ValueError,
         r"give \(H, W\) or \(H, W, C\): chunks are blocks of rows and columns$"),
        (lambda: gd.map_blocks(HEAT, {"u": da.zeros((8, 8, 4), chunks=(4, 4, 2))}), ValueError,
         "chunked along its last axis"),
        (lambda: gd.map_blocks(HEAT, {"u": x.astype(np.int32)}), TypeError,
         "^'int32' is not an array element type: give float32, float16 or uint8$"),
        (lambda: gd.map_blocks(HEAT, {"u": x}, params={"k": (1, 2, 3, 4, 5)}), gpgpu.MisuseError,
         "^the parameter 'k' is given 5 numbers; a parameter takes 1 to 4"),
        (lambda: gd.map_blocks(HEAT, {"u": x}, params={"k": np.zeros(5)}), gpgpu.MisuseError,
         "^the parameter 'k' is given 5 numbers; a parameter takes 1 to 4"),
        (lambda: gd.map_blocks(HEAT, {"u": x}, params={"k": True}), TypeError,
         "the parameter 'k' is given a value of type bool"),
        (lambda: gd.map_blocks(HEAT, {"u": x}, params={"k": np.array(["1", "2"])}), TypeError,
         "the parameter 'k' is given an array of <U1"),
        (lambda: gd.reduce(x, "mean"), gpgpu.MisuseError,
         "^'mean' is not a reduction: give sum, min or max$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 4, 1, passes_per_round=-1), ValueError,
         "^passes_per_round must be at least 1, not -1$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 4, 1, passes_per_round=-2), ValueError,
         "^passes_per_round must be at least 1, not -2$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 4, 1, passes_per_round=2.5), TypeError,
         "^passes_per_round must be an int, not 2.5$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 4, 1, passes_per_round=True), TypeError,
         "^passes_per_round must be an int, not True$"),
        # The library's sentences, as every front end gives them.
        (lambda: gd.iterate(HEAT, {"u": x}, 0, 1), gpgpu.MisuseError,
         "^an iteration runs at least one pass, not 0$"),
        (lambda: gd.iterate(HEAT, {}, 4, 1, inputs={"u": x}), gpgpu.MisuseError,
         "^an iteration feeds at least one output back into an input$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 2 ** 31, 1), ValueError,
         "^passes is 2147483648, beyond int's range$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 4.0, 1), TypeError, "^passes must be an int, not 4.0$"),
        (lambda: gd.iterate(HEAT, {"u": x}, 4, True), TypeError,
         "^reach must be an int, not True$"),
        (lambda: gd.rounds(10, 1, x.chunks, -1), ValueError,
         "^passes_per_round must be at least 1, not -1$"),
        (lambda: gd.rounds(10, 0, x.chunks), ValueError, "^reach must be at least 1, not 0$"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


# A float32 array and the same as float64, which the graph converts.
U = np.random.default_rng(13).uniform(0, 1, (12, 10, 4)).astype(np.float32)
C = np.random.default_rng(14).uniform(0, 1, U.shape).astype(np.float32)
U64, C64 = (da.from_array(a.astype(np.float64), chunks=(6, 5, 4)) for a in (U, C))
ADD_V = "gl_FragColor = texture2D(u, location) + vec4(v, 0.0, 0.0);"
ADD_C = "gl_FragColor = texture2D(u, location) + texture2D(c, location);"
V = np.float32([1.5, -2, 0, 0])

# (what, the graph, the result NumPy gives): every one float32 both as Dask
# describes it and as it computes, each parameter typed in the client.
GRAPHS = [
    ("map_blocks of float64", lambda: gd.map_blocks(ADD_V, {"u": U64}, params={"v": (1.5, -2)}),
     U + V),
    ("a vec2 as a NumPy array", lambda: gd.map_blocks(ADD_V, {"u": U64},
                                                      params={"v": np.array([1.5, -2])}), U + V),
    ("a vec2 as float32 NumPy", lambda: gd.map_blocks(ADD_V, {"u": U64},
                                                      params={"v": np.float32([1.5, -2])}), U + V),
    ("a vec2 as a list", lambda: gd.map_blocks(ADD_V, {"u": U64}, params={"v": [1.5, -2]}), U + V),
    ("iterate of float64 state", lambda: gd.iterate(ADD_V, {"u": U64}, 2, 1,
                                                    params={"v": np.array([1.5, -2])}),
     U + V + V),
    ("iterate of float64 inputs", lambda: gd.iterate(ADD_C, {"u": da.from_array(U, chunks=6)}, 2,
                                                     1, inputs={"c": C64}), U + C + C),
    # Another byte order: the same values in this machine's.
    ("map_blocks of big-endian float32",
     lambda: gd.map_blocks(ADD_C, {"u": da.from_array(U.astype(">f4"), chunks=(6, 5, 4)),
                                   "c": da.from_array(C.astype(">f8"), chunks=(6, 5, 4))}), U + C),
    ("iterate of big-endian float64",
     lambda: gd.iterate(ADD_V, {"u": da.from_array(U.astype(">f8"), chunks=(6, 5, 4))}, 2, 1,
                        params={"v": (1.5, -2)}), U + V + V),
]


@pytest.mark.parametrize("graph, want", [g[1:] for g in GRAPHS], ids=[g[0] for g in GRAPHS])
def test_results_are_float32_and_parameters_typed_in_the_client(cluster, graph, want):
    client, _ = cluster
    result = graph()
    assert result.dtype == np.float32 and result._meta.dtype == np.float32
    got = computed(client, result)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)


def test_float64_beyond_float32s_range_is_refused_where_the_whole_array_has_it(cluster):
    client, _ = cluster
    wide = U.astype(np.float64)
    wide[7, 6, 2] = -1e39  # in the chunk of rows 6 to 11, columns 5 to 9
    wide[0, 0, 0] = np.inf  # a value, kept
    for graph in (gd.map_blocks(ADD_V, {"u": da.from_array(wide, chunks=(6, 5, 4))},
                                params={"v": (1.5, -2)}),
                  gd.iterate(ADD_V, {"u": da.from_array(wide, chunks=(6, 5, 4))}, 2, 1,
                             params={"v": (1.5, -2)})):
        with pytest.raises(gpgpu.MisuseError, match=re.escape(
                "the float64 data holds -1e+39 at (7, 6, 2), beyond float32's range (an array "
                "holds float64 as float32)")):
            computed(client, graph)


DOUBLE = "gl_FragColor = 2.0 * texture2D(x, location);"


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_in_process_dask_and_a_context_of_ones_own_name_each_other():
    """Dask's schedulers without a distributed client run gpgpu.dask on its GL
    thread in this process, which has one GL context for one thread."""
    x = da.from_array(U, chunks=(6, 5, 4))
    mine = gpgpu.Context()
    try:
        for scheduler in ("sync", "threads"):
            with pytest.raises(gpgpu.MisuseError) as refused:
                gd.map_blocks(DOUBLE, {"x": x}).compute(scheduler=scheduler)
            text = str(refused.value)
            assert text.startswith("gpgpu.dask runs GL on a thread of its own, and this "
                                   "process's GL context is a gpgpu.Context current on another "
                                   "thread") and "\n" not in text
            assert text.endswith("close that context and drop what was made in it, or compute "
                                 "with a distributed Client whose workers are processes")
        np.testing.assert_array_equal(mine.array(U).numpy(), U)  # which carries on
    finally:
        mine.close()
    del mine
    try:
        np.testing.assert_array_equal(
            gd.map_blocks(DOUBLE, {"x": x}).compute(scheduler="threads"), 2 * U)
        with pytest.raises(gpgpu.MisuseError) as refused:
            gpgpu.Context()
        assert "call gpgpu.dask.close() before making a gpgpu.Context" in str(refused.value)
    finally:
        gd.close()
    with gpgpu.Context() as again:
        np.testing.assert_array_equal(again.array(U).numpy(), U)
    gd.close()  # with none, nothing


def test_a_worker_that_cannot_import_gpgpu_is_named(tmp_path):
    cluster = distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=":0",
                                       scheduler_port=0, silence_logs=40)
    # A worker of its own, started as from a shell without the build's path.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                               cluster.scheduler_address, "--nthreads", "1", "--no-nanny",
                               "--no-dashboard"], env=env, cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    building = concurrent.futures.ThreadPoolExecutor(1)
    try:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(1, timeout=60)
            address, = client.scheduler_info()["workers"]
            x = da.from_array(U, chunks=(6, 5, 4))
            for _ in range(2):  # a worker that fails is asked again
                graph = building.submit(gd.map_blocks, DOUBLE, {"x": x})
                with pytest.raises(ImportError) as refused:
                    graph.result(timeout=120)
                assert str(refused.value) == ("the Dask worker %s cannot run gpgpu: "
                                              "ModuleNotFoundError: No module named 'gpgpu'"
                                              % address)
    finally:
        building.shutdown(wait=False)
        worker.terminate()
        worker.wait(60)
        cluster.close(timeout=60)


@pytest.mark.parametrize("method, shape, chunks, dtype", [
    ("random", (300, 200, 3), (128, 64), "float32"),
    ("standard_normal", (150, 170), (50, 100), "float32"),
    ("random", (99, 101, 4), (40, 40), "float16"),
])
def test_random_numbers_in_chunks_are_one_contexts(cluster, method, shape, chunks, dtype):
    """The counter is the whole array's texel: chunks hold the whole array's numbers."""
    client, _ = cluster
    graph = getattr(gd, method)(shape, chunks, seed=2027, dtype=dtype, stream=3)
    assert graph.dtype == np.dtype(dtype) and graph.shape == shape
    with gpgpu.Context() as ctx:
        whole = getattr(ctx, method)(shape, seed=2027, dtype=dtype, stream=3).numpy()
    np.testing.assert_array_equal(client.compute(graph).result(timeout=600), whole)
    with pytest.raises(gpgpu.MisuseError, match="not uint8"):
        gd.random(shape, chunks, seed=1, dtype="uint8")
