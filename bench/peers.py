#!/usr/bin/python3
"""The benchmark's peers: the jobs of the "peers" rows written for moderngl
and for PyOpenCL, each as a user of that library writes them at its best.

- moderngl: a standalone headless context through EGL, on the same Mesa
  llvmpipe as the toolkit, in float32 RGBA textures (RG for Gray-Scott's two
  fields) drawn into through framebuffers, a full-window quad, GLSL 3.30.
- opencl: PyOpenCL on pocl's CPU device, float4 buffers (float2 for
  Gray-Scott), OpenCL C kernels.

Each peer runs in a process of its own, as `gpgpu-bench --serve` does for
the C++ rows: its GL context stays out of the toolkit's (a process's
current GL context is the toolkit's), and its memory is its own. The jobs:

- new: 2 * x + y from two NumPy arrays to a new NumPy array, with new device
  storage every call (textures and a framebuffer; buffers);
- kept: the same into device storage kept from call to call and a kept
  NumPy array;
- resident: the same pass on data already on the device, waiting for it;
- heat: the heat stencil (edges clamped), its state uploaded, STEPS steps
  ping-ponging between two textures or buffers, the result read back;
- sum: the sum of each channel of a resident array, to the host: three
  passes that each add 8 x 8 texels (moderngl), a work-group reduction
  (opencl);
- call: x + 0.5 over a 2 x 1 array already on the device, read back;
- grayscott: Gray-Scott reaction-diffusion (edges wrapped), STEPS steps
  from the uploaded state to the state read back.

usage: bench/peers.py serve moderngl|opencl
       bench/peers.py process moderngl|opencl SIDE

`serve` first prints "ready DESCRIPTION", or "unavailable REASON" and
ends when the peer cannot run here. It then takes lines on standard input:
"setup JOB STEPS OUT IN..." builds JOB on the .npy inputs IN, runs it once,
saves its result in OUT and prints "ok"; "time N" runs the job N times and
prints their seconds. The NumPy arrays a job keeps for its results start
as zeros, as does the resident job's output, so that a job that writes
nothing fails its check. `process` runs "new" once on SIDE x SIDE arrays made
as bench/python_rows.py's whole processes make theirs, for a whole
process's time and peak memory.
"""

import sys
import time

import numpy as np

# Gray-Scott's constants, shared with bench/python_rows.py: feed, kill, and
# the diffusion rates of u and v (a time step of 1, a grid step of 1).
FEED, KILL, DU, DV = 0.060, 0.062, 0.16, 0.08


class ModernGL:
    VERTEX = ("#version 330\nin vec2 corner;\n"
              "void main() { gl_Position = vec4(corner, 0.0, 1.0); }\n")
    HEADER = "#version 330\nout vec4 result;\n"
    SAXPY = HEADER + """uniform sampler2D x, y;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    result = 2.0 * texelFetch(x, p, 0) + texelFetch(y, p, 0);
}
"""
    ADD = HEADER + """uniform sampler2D x;
void main() { result = texelFetch(x, ivec2(gl_FragCoord.xy), 0) + 0.5; }
"""
    # The sampler clamps at the edges (CLAMP_TO_EDGE, nearest texel).
    HEAT = HEADER + """uniform sampler2D u;
void main() {
    vec2 step = 1.0 / vec2(textureSize(u, 0)), at = gl_FragCoord.xy * step;
    vec2 dx = vec2(step.x, 0.0), dy = vec2(0.0, step.y);
    vec4 c = texture(u, at);
    result = c + 0.2 * (texture(u, at - dx) + texture(u, at + dx)
        + texture(u, at - dy) + texture(u, at + dy) - 4.0 * c);
}
"""
    # Each texel the sum of an 8 x 8 block of the texture before.
    SUM8 = HEADER + """uniform sampler2D a;
void main() {
    ivec2 base = ivec2(gl_FragCoord.xy) * 8;
    vec4 s = vec4(0.0);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            s += texelFetch(a, base + ivec2(i, j), 0);
    result = s;
}
"""
    # u and v in the red and green channels; the sampler wraps (REPEAT).
    GRAY_SCOTT = HEADER + """uniform sampler2D s;
const float feed = %r, kill = %r, du = %r, dv = %r;
void main() {
    vec2 step = 1.0 / vec2(textureSize(s, 0)), at = gl_FragCoord.xy * step;
    vec2 dx = vec2(step.x, 0.0), dy = vec2(0.0, step.y);
    vec2 c = texture(s, at).xy;
    vec2 lap = texture(s, at - dx).xy + texture(s, at + dx).xy
        + texture(s, at - dy).xy + texture(s, at + dy).xy - 4.0 * c;
    float uvv = c.x * c.y * c.y;
    result = vec4(c.x + du * lap.x - uvv + feed * (1.0 - c.x),
                  c.y + dv * lap.y + uvv - (feed + kill) * c.y, 0.0, 0.0);
}
""" % (FEED, KILL, DU, DV)

    def __init__(self):
        import moderngl
        self.gl = moderngl
        self.ctx = moderngl.create_standalone_context(backend="egl")
        self.quad = self.ctx.buffer(np.array([-1, -1, 1, -1, -1, 1, 1, 1], np.float32))
        self.vaos = {}
        self.objects = []
        self.description = "moderngl %s, EGL, %s, %s" % (
            moderngl.__version__, self.ctx.info["GL_RENDERER"], self.ctx.info["GL_VERSION"])

    def vao(self, source, samplers):
        """The program of `source` over the quad, built once; its samplers on
        texture units 0, 1, ... in order."""
        if source not in self.vaos:
            program = self.ctx.program(vertex_shader=self.VERTEX, fragment_shader=source)
            for unit, name in enumerate(samplers):
                program[name].value = unit
            self.vaos[source] = self.ctx.vertex_array(program, [(self.quad, "2f", "corner")])
        return self.vaos[source]

    def draw(self, vao, framebuffer, *textures):
        for unit, texture in enumerate(textures):
            texture.use(unit)
        framebuffer.use()
        vao.render(self.gl.TRIANGLE_STRIP)

    def texture(self, shape, data=None, wrap=False, keep=True):
        """A float32 texture of an (H, W, C) shape, nearest texel, edges
        clamped or wrapped; kept for the job's life unless keep is false."""
        h, w, components = shape
        texture = self.ctx.texture((w, h), components, data, dtype="f4")
        texture.filter = (self.gl.NEAREST, self.gl.NEAREST)
        texture.repeat_x = texture.repeat_y = wrap
        if keep:
            self.objects.append(texture)
        return texture

    def framebuffer(self, texture, keep=True):
        framebuffer = self.ctx.framebuffer(color_attachments=[texture])
        if keep:
            self.objects.append(framebuffer)
        return framebuffer

    def read(self, framebuffer, out):
        framebuffer.read_into(out, components=out.shape[2], dtype="f4")
        return out

    def release(self):
        for item in reversed(self.objects):
            item.release()
        self.objects = []

    def new(self, x, y, steps):
        vao = self.vao(self.SAXPY, ("x", "y"))

        def call():
            xt = self.texture(x.shape, x, keep=False)
            yt = self.texture(y.shape, y, keep=False)
            rt = self.texture(x.shape, keep=False)
            fb = self.framebuffer(rt, keep=False)
            self.draw(vao, fb, xt, yt)
            out = self.read(fb, np.empty_like(x))
            for item in (fb, rt, yt, xt):
                item.release()
            return out
        return call

    def kept(self, x, y, steps):
        vao = self.vao(self.SAXPY, ("x", "y"))
        xt, yt, rt = self.texture(x.shape), self.texture(y.shape), self.texture(x.shape)
        fb = self.framebuffer(rt)
        out = np.zeros_like(x)

        def call():
            xt.write(x)
            yt.write(y)
            self.draw(vao, fb, xt, yt)
            return self.read(fb, out)
        return call

    def resident(self, x, y, steps):
        vao = self.vao(self.SAXPY, ("x", "y"))
        xt, yt = self.texture(x.shape, x), self.texture(y.shape, y)
        rt = self.texture(x.shape, np.zeros_like(x))
        fb = self.framebuffer(rt)

        def call():
            self.draw(vao, fb, xt, yt)
            self.ctx.finish()
        return call, lambda: self.read(fb, np.zeros_like(x))

    def stepped(self, source, sampler, state, steps, wrap):
        """STEPS passes of `source` ping-ponging between two textures, from
        `state` uploaded to the last result read back."""
        vao = self.vao(source, (sampler,))
        textures = [self.texture(state.shape, wrap=wrap) for _ in range(2)]
        framebuffers = [self.framebuffer(t) for t in textures]
        out = np.zeros_like(state)

        def call():
            textures[0].write(state)
            for step in range(steps):
                self.draw(vao, framebuffers[1 - step % 2], textures[step % 2])
            return self.read(framebuffers[steps % 2], out)
        return call

    def heat(self, u, steps):
        return self.stepped(self.HEAT, "u", u, steps, wrap=False)

    def grayscott(self, s, steps):
        return self.stepped(self.GRAY_SCOTT, "s", s, steps, wrap=True)

    def sum(self, a, steps):
        vao = self.vao(self.SUM8, ("a",))
        textures = [self.texture(a.shape, a)]
        h, w, _ = a.shape
        while h % 8 == 0 and w % 8 == 0 and len(textures) < 4:
            h, w = h // 8, w // 8
            textures.append(self.texture((h, w, 4)))
        framebuffers = [self.framebuffer(t) for t in textures[1:]]
        last = np.zeros((h, w, 4), np.float32)

        def call():
            for source, framebuffer in zip(textures, framebuffers):
                self.draw(vao, framebuffer, source)
            return self.read(framebuffers[-1], last).sum(axis=(0, 1))
        return call

    def call(self, x, steps):
        vao = self.vao(self.ADD, ("x",))
        xt, rt = self.texture(x.shape, x), self.texture(x.shape)
        fb = self.framebuffer(rt)
        out = np.zeros_like(x)

        def call():
            self.draw(vao, fb, xt)
            return self.read(fb, out)
        return call


class OpenCL:
    SOURCE = """
__kernel void saxpy(__global const float4 *x, __global const float4 *y, __global float4 *r)
{
    size_t i = get_global_id(0);
    r[i] = 2.0f * x[i] + y[i];
}

__kernel void add(__global const float4 *x, __global float4 *r)
{
    size_t i = get_global_id(0);
    r[i] = x[i] + 0.5f;
}

/* Edges clamped. */
__kernel void heat(__global const float4 *u, __global float4 *r)
{
    int i = get_global_id(0), j = get_global_id(1);
    int w = get_global_size(0), h = get_global_size(1);
    float4 c = u[j * w + i];
    r[j * w + i] = c + 0.2f * (u[j * w + max(i - 1, 0)] + u[j * w + min(i + 1, w - 1)]
        + u[max(j - 1, 0) * w + i] + u[min(j + 1, h - 1) * w + i] - 4.0f * c);
}

/* u and v in a float2 each; edges wrapped. */
__kernel void grayscott(__global const float2 *s, __global float2 *r)
{
    int i = get_global_id(0), j = get_global_id(1);
    int w = get_global_size(0), h = get_global_size(1);
    int left = i == 0 ? w - 1 : i - 1, right = i == w - 1 ? 0 : i + 1;
    int down = j == 0 ? h - 1 : j - 1, up = j == h - 1 ? 0 : j + 1;
    float2 c = s[j * w + i];
    float2 lap = s[j * w + left] + s[j * w + right] + s[down * w + i] + s[up * w + i] - 4.0f * c;
    float uvv = c.x * c.y * c.y;
    r[j * w + i] = (float2)(c.x + %(du)rf * lap.x - uvv + %(feed)rf * (1.0f - c.x),
                            c.y + %(dv)rf * lap.y + uvv - (%(feed)rf + %(kill)rf) * c.y);
}

/* Each work-group adds its part of the array (each work-item every
   GROUP-th float4 of it), then its work-items' sums as a tree in local
   memory; one float4 a group. */
__kernel void partial_sums(__global const float4 *a, uint part, __global float4 *sums,
                           __local float4 *scratch)
{
    size_t l = get_local_id(0), n = get_local_size(0);
    __global const float4 *mine = a + get_group_id(0) * part;
    float4 s = 0.0f;
    for (size_t i = l; i < part; i += n)
        s += mine[i];
    scratch[l] = s;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (size_t k = n / 2; k > 0; k /= 2) {
        if (l < k)
            scratch[l] += scratch[l + k];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0)
        sums[get_group_id(0)] = scratch[0];
}
""" % dict(feed=FEED, kill=KILL, du=DU, dv=DV)
    GROUPS, GROUP = 64, 256  # the sum's work-groups and their size

    def __init__(self):
        import warnings
        import pyopencl as cl
        self.cl = cl
        platforms = [p for p in cl.get_platforms() if "Portable Computing Language" in p.name]
        if not platforms:
            raise RuntimeError("no pocl platform among %s" % [p.name for p in cl.get_platforms()])
        device = platforms[0].get_devices()[0]
        self.ctx = cl.Context([device])
        self.queue = cl.CommandQueue(self.ctx)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the compiler's log when it has one
            self.program = cl.Program(self.ctx, self.SOURCE).build()
        self.kernels = {name: getattr(self.program, name)
                        for name in ("saxpy", "add", "heat", "grayscott", "partial_sums")}
        # "OpenCL 3.0 PoCL 3.1+debian Linux, ...": the version is its fourth word.
        pocl = " ".join(platforms[0].version.split()[3:4])
        self.description = "PyOpenCL %s, PoCL %s, %s" % (cl.VERSION_TEXT, pocl, device.name)

    def buffer(self, data=None, nbytes=None):
        flags = self.cl.mem_flags
        if data is None:
            return self.cl.Buffer(self.ctx, flags.READ_WRITE, nbytes)
        return self.cl.Buffer(self.ctx, flags.READ_WRITE | flags.COPY_HOST_PTR, hostbuf=data)

    def release(self):
        self.queue.finish()

    def new(self, x, y, steps):
        saxpy = self.kernels["saxpy"]

        def call():
            xb, yb, rb = self.buffer(x), self.buffer(y), self.buffer(nbytes=x.nbytes)
            saxpy(self.queue, (x.size // 4,), None, xb, yb, rb)
            out = np.empty_like(x)
            self.cl.enqueue_copy(self.queue, out, rb)
            for b in (xb, yb, rb):
                b.release()
            return out
        return call

    def kept(self, x, y, steps):
        saxpy = self.kernels["saxpy"]
        xb, yb, rb = (self.buffer(nbytes=x.nbytes) for _ in range(3))
        out = np.zeros_like(x)

        def call():
            self.cl.enqueue_copy(self.queue, xb, x)
            self.cl.enqueue_copy(self.queue, yb, y)
            saxpy(self.queue, (x.size // 4,), None, xb, yb, rb)
            self.cl.enqueue_copy(self.queue, out, rb)
            return out
        return call

    def resident(self, x, y, steps):
        saxpy = self.kernels["saxpy"]
        xb, yb, rb = self.buffer(x), self.buffer(y), self.buffer(np.zeros_like(x))

        def call():
            saxpy(self.queue, (x.size // 4,), None, xb, yb, rb)
            self.queue.finish()

        def result():
            out = np.zeros_like(x)
            self.cl.enqueue_copy(self.queue, out, rb)
            return out
        return call, result

    def stepped(self, name, state, steps):
        kernel = self.kernels[name]
        buffers = [self.buffer(nbytes=state.nbytes) for _ in range(2)]
        out = np.zeros_like(state)
        h, w = state.shape[:2]

        def call():
            self.cl.enqueue_copy(self.queue, buffers[0], state)
            for step in range(steps):
                kernel(self.queue, (w, h), None, buffers[step % 2], buffers[1 - step % 2])
            self.cl.enqueue_copy(self.queue, out, buffers[steps % 2])
            return out
        return call

    def heat(self, u, steps):
        return self.stepped("heat", u, steps)

    def grayscott(self, s, steps):
        return self.stepped("grayscott", s, steps)

    def sum(self, a, steps):
        kernel = self.kernels["partial_sums"]
        ab = self.buffer(a)
        texels = a.size // 4
        groups = self.GROUPS if texels % self.GROUPS == 0 else 1
        sums = np.zeros((groups, 4), np.float32)
        sb = self.buffer(nbytes=sums.nbytes)
        scratch = self.cl.LocalMemory(16 * self.GROUP)

        def call():
            kernel(self.queue, (groups * self.GROUP,), (self.GROUP,), ab,
                   np.uint32(texels // groups), sb, scratch)
            self.cl.enqueue_copy(self.queue, sums, sb)
            return sums.sum(axis=0)
        return call

    def call(self, x, steps):
        add = self.kernels["add"]
        xb, rb = self.buffer(x), self.buffer(nbytes=x.nbytes)
        out = np.zeros_like(x)

        def call():
            add(self.queue, (x.size // 4,), None, xb, rb)
            self.cl.enqueue_copy(self.queue, out, rb)
            return out
        return call


PEERS = {"moderngl": ModernGL, "opencl": OpenCL}


def serve(name):
    try:
        peer = PEERS[name]()
    except Exception as error:  # no module, no device, no context: said, not fatal
        print("unavailable %s: %s" % (type(error).__name__, str(error).strip().splitlines()[0]
                                      if str(error).strip() else type(error).__name__),
              flush=True)
        return 0
    print("ready " + peer.description, flush=True)
    job = result = made = None
    for line in sys.stdin:
        words = line.split()
        if words[0] == "setup":
            what, steps, out, inputs = words[1], int(words[2]), words[3], words[4:]
            job = result = made = None  # the last job's storage goes first
            peer.release()
            made = getattr(peer, what)(*[np.load(path) for path in inputs], steps)
            # A job that returns nothing (resident) comes with its reader.
            job, result = made if isinstance(made, tuple) else (made, None)
            got = job()
            np.save(out, got if result is None else result())
            print("ok", flush=True)
        elif words[0] == "time":
            n = int(words[1])
            start = time.perf_counter()
            for _ in range(n):
                job()
            print("%.9g" % (time.perf_counter() - start), flush=True)
        else:
            print("bench: peers.py takes lines \"setup JOB STEPS OUT IN...\" or \"time N\"",
                  file=sys.stderr)
            return 1
    peer.release()
    return 0


def process(name, side):
    """2 * x + y with new device storage, once, as a whole process: the same
    arrays as bench/python_rows.py's whole processes make."""
    rng = np.random.default_rng(1)
    x = rng.random((side, side, 4), dtype=np.float32)
    y = rng.random((side, side, 4), dtype=np.float32)
    PEERS[name]().new(x, y, 0)()
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "serve" and sys.argv[2] in PEERS:
        return serve(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "process" and sys.argv[2] in PEERS:
        return process(sys.argv[2], int(sys.argv[3]))
    print(__doc__.split("\n\n")[-2], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
