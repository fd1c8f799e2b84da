// The browser's benchmark rows (web/bench/run.py opens this page in
// headless Chromium): 2*x+y over 2048 x 2048 floats with new arrays (upload,
// pass, read back) and with resident ones (the pass alone), and 100 passes
// of the heat equation at 1024 x 1024 read back once, on the JavaScript
// module, on WebGL 2 written by hand and on gpu.js where the page has it.
// Each peer's results are checked against the module's (2*x+y bit for bit
// against JavaScript's own float32 arithmetic) before anything is timed; the
// peers then take turns, rows interleaved, and each row's median is posted.
import * as gpgpu from "/web/gpgpu.js";

const query = new URLSearchParams(location.search);
const REPEATS = Number(query.get("repeats") ?? 5);
const N = 2048, H = 1024, PASSES = 100;

function randomFloats(n, seed) {
  const out = new Float32Array(n);
  let s = seed;
  for (let i = 0; i < n; i++) {
    s = (s * 1664525 + 1013904223) >>> 0;
    out[i] = s / 4294967296 - 0.5;
  }
  return out;
}
const x = randomFloats(N * N, 1), y = randomFloats(N * N, 2);
const hot = new Float32Array(H * H);
for (let r = H / 4; r < (3 * H) / 4; r++) hot.fill(1, r * H + H / 4, r * H + (3 * H) / 4);
const axpyExpected = new Float32Array(N * N);
for (let i = 0; i < N * N; i++) axpyExpected[i] = Math.fround(2 * x[i] + y[i]);

const AXPY = " gl_FragColor = 2.0 * texture2D(x, location) + texture2D(y, location);";
const HEAT = " vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n" +
  " vec4 c = texture2D(u, location);\n" +
  " gl_FragColor = c + 0.2 * (texture2D(u, location - dx) + texture2D(u, location + dx)" +
  " + texture2D(u, location - dy) + texture2D(u, location + dy) - 4.0 * c);";

// The JavaScript module.
async function moduleRows() {
  const ctx = await gpgpu.context();
  const axpy = ctx.kernel(AXPY, { inputs: ["x", "y"] });
  const heat = ctx.kernel(HEAT, { inputs: ["u"] });
  const rx = ctx.array(x, [N, N]), ry = ctx.array(y, [N, N]), out = ctx.zeros([N, N]);
  return {
    name: "JavaScript module",
    renderer: ctx.renderer,
    "2x+y new arrays": () => {
      const a = ctx.array(x, [N, N]), b = ctx.array(y, [N, N]);
      const r = axpy.run({ x: a, y: b });
      const values = r.read();
      a.free(); b.free(); r.free();
      return values;
    },
    "2x+y resident": () => {
      axpy.run({ x: rx, y: ry }, { out });
      ctx.finish();
      return null;
    },
    "2x+y resident result": () => out.read(),
    "heat x100": () => {
      const u = ctx.array(hot, [H, H]);
      const r = heat.iterate(PASSES, { result: "u" }, { u });
      const values = r.read();
      u.free(); r.free();
      return values;
    },
  };
}

// WebGL 2 by hand: R32F textures, one quad a pass, read back through a
// pixel-pack buffer or straight, whichever was faster when checked.
function webglRows() {
  const canvas = new OffscreenCanvas(1, 1);
  const gl = canvas.getContext("webgl2", { antialias: false, depth: false });
  gl.getExtension("EXT_color_buffer_float");
  // Texels fetched by their integer place, which no interpolation of a
  // coordinate can miss.
  const vertex = "#version 300 es\nin vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }";
  function program(body) {
    const fragment = "#version 300 es\nprecision highp float;\nout vec4 color;\n" +
      "uniform highp sampler2D x, y, u;\n" +
      "void main() {\n ivec2 p = ivec2(gl_FragCoord.xy);\n" + body + "\n}";
    const made = gl.createProgram();
    for (const [type, text] of [[gl.VERTEX_SHADER, vertex], [gl.FRAGMENT_SHADER, fragment]]) {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, text);
      gl.compileShader(shader);
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
      gl.attachShader(made, shader);
    }
    gl.bindAttribLocation(made, 0, "p");
    gl.linkProgram(made);
    return made;
  }
  const quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  function texture(size, data) {
    const t = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.R32F, size, size);
    if (data) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, size, size, gl.RED, gl.FLOAT, data);
    const f = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, f);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, t, 0);
    return { t, f, size };
  }
  function drop(...made) {
    for (const m of made) { gl.deleteTexture(m.t); gl.deleteFramebuffer(m.f); }
  }
  function bindInputs(p, inputs) {
    gl.useProgram(p);
    inputs.forEach(([name, tex], i) => {
      gl.activeTexture(gl.TEXTURE0 + i);
      gl.bindTexture(gl.TEXTURE_2D, tex.t);
      gl.uniform1i(gl.getUniformLocation(p, name), i);
    });
  }
  function draw(target) {
    gl.bindFramebuffer(gl.FRAMEBUFFER, target.f);
    gl.viewport(0, 0, target.size, target.size);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }
  // RED/FLOAT where the context reads R32F so, else RGBA/FLOAT and every fourth float.
  const pack = gl.createBuffer();
  function read(target, throughBuffer) {
    gl.bindFramebuffer(gl.FRAMEBUFFER, target.f);
    const red = gl.getParameter(gl.IMPLEMENTATION_COLOR_READ_FORMAT) === gl.RED &&
      gl.getParameter(gl.IMPLEMENTATION_COLOR_READ_TYPE) === gl.FLOAT;
    const channels = red ? 1 : 4, n = target.size * target.size;
    const raw = new Float32Array(n * channels);
    if (throughBuffer) {
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, pack);
      gl.bufferData(gl.PIXEL_PACK_BUFFER, raw.byteLength, gl.STREAM_READ);
      gl.readPixels(0, 0, target.size, target.size, red ? gl.RED : gl.RGBA, gl.FLOAT, 0);
      gl.getBufferSubData(gl.PIXEL_PACK_BUFFER, 0, raw);
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    } else {
      gl.readPixels(0, 0, target.size, target.size, red ? gl.RED : gl.RGBA, gl.FLOAT, raw);
    }
    if (red) return raw;
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = raw[4 * i];
    return out;
  }
  const axpy = program(" color = 2.0 * texelFetch(x, p, 0) + texelFetch(y, p, 0);");
  const heat = program(" ivec2 m = textureSize(u, 0) - 1;\n vec4 c = texelFetch(u, p, 0);\n" +
    " vec4 l = texelFetch(u, clamp(p - ivec2(1, 0), ivec2(0), m), 0);\n" +
    " vec4 r = texelFetch(u, clamp(p + ivec2(1, 0), ivec2(0), m), 0);\n" +
    " vec4 d = texelFetch(u, clamp(p - ivec2(0, 1), ivec2(0), m), 0);\n" +
    " vec4 t = texelFetch(u, clamp(p + ivec2(0, 1), ivec2(0), m), 0);\n" +
    " color = c + 0.2 * (l + r + d + t - 4.0 * c);");
  const rx = texture(N, x), ry = texture(N, y), out = texture(N, null);
  const finish = () => { gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.FLOAT, new Float32Array(4)); };
  let throughBuffer = false;
  const rows = {
    name: "WebGL 2 by hand",
    "2x+y new arrays": () => {
      const a = texture(N, x), b = texture(N, y), r = texture(N, null);
      bindInputs(axpy, [["x", a], ["y", b]]);
      draw(r);
      const values = read(r, throughBuffer);
      drop(a, b, r);
      return values;
    },
    "2x+y resident": () => {
      bindInputs(axpy, [["x", rx], ["y", ry]]);
      draw(out);
      finish();
      return null;
    },
    "2x+y resident result": () => read(out, throughBuffer),
    "heat x100": () => {
      let a = texture(H, hot), b = texture(H, null);
      for (let pass = 0; pass < PASSES; pass++) {
        bindInputs(heat, [["u", a]]);
        draw(b);
        [a, b] = [b, a];
      }
      const values = read(a, throughBuffer);
      drop(a, b);
      return values;
    },
  };
  // The read-back that is faster here, timed on one full read each way.
  const times = [false, true].map((buffered) => {
    const start = performance.now();
    read(rx, buffered);
    return performance.now() - start;
  });
  throughBuffer = times[1] < times[0];
  rows.readBack = throughBuffer ? "pixel-pack buffer" : "readPixels";
  return rows;
}

// gpu.js, where the page could load it (run.py fetches it from npm).
function gpujsRows() {
  if (typeof GPU === "undefined") return null;
  const gpu = new GPU.GPU({ mode: "webgl2" });
  const settings = { output: [N, N], precision: "single", tactic: "precision" };
  const axpy = gpu.createKernel(function (a, b) {
    return 2 * a[this.thread.y][this.thread.x] + b[this.thread.y][this.thread.x];
  }, settings);
  const resident = gpu.createKernel(function (a, b) {
    return 2 * a[this.thread.y][this.thread.x] + b[this.thread.y][this.thread.x];
  }, { ...settings, pipeline: true });
  const heat = gpu.createKernel(function (u, n) {
    const i = this.thread.x, j = this.thread.y;
    const c = u[j][i];
    const l = i > 0 ? u[j][i - 1] : c, r = i < n - 1 ? u[j][i + 1] : c;
    const d = j > 0 ? u[j - 1][i] : c, t = j < n - 1 ? u[j + 1][i] : c;
    return c + 0.2 * (l + r + d + t - 4 * c);
  }, { output: [H, H], precision: "single", tactic: "precision", pipeline: true, immutable: true });
  // The first pass's input as a texture, as the later passes' are: a
  // gpu.js kernel keeps the argument types of its first call.
  const load = gpu.createKernel(function (a) {
    return a[this.thread.y][this.thread.x];
  }, { output: [H, H], precision: "single", tactic: "precision", pipeline: true, immutable: true });
  const asGrid = (flat, n) => GPU.input(flat, [n, n]);
  const flat = (rows) => {
    if (rows instanceof Float32Array) return rows;
    const n = rows.length, out = new Float32Array(n * rows[0].length);
    rows.forEach((row, j) => out.set(row, j * row.length));
    return out;
  };
  const rx = asGrid(x, N), ry = asGrid(y, N);
  let last = null;
  return {
    name: "gpu.js " + (GPU.GPU.version ?? ""),
    "2x+y new arrays": () => flat(axpy(asGrid(x, N), asGrid(y, N))),
    "2x+y resident": () => {
      if (last) last.delete();
      last = resident(rx, ry);
      resident.context.finish(); // gpu.js has no wait of its own: its WebGL context's
      return null;
    },
    "2x+y resident result": () => flat(last.toArray()),
    "heat x100": () => {
      let u = load(asGrid(hot, H));
      for (let pass = 0; pass < PASSES; pass++) {
        const next = heat(u, H);
        u.delete();
        u = next;
      }
      const values = flat(u.toArray());
      u.delete();
      return values;
    },
  };
}

function compare(name, got, want, exact) {
  if (got.length !== want.length) throw new Error(`${name}: ${got.length} values, not ${want.length}`);
  let worst = 0;
  for (let i = 0; i < got.length; i++) {
    const d = Math.abs(got[i] - want[i]);
    if (!(d <= worst)) worst = d;
    if (Number.isNaN(d)) worst = NaN;
  }
  if (exact ? worst !== 0 : !(worst <= 1e-5)) throw new Error(`${name}: off by ${worst}`);
  return worst;
}

const ROWS = ["2x+y new arrays", "2x+y resident", "heat x100"];
const report = { rows: ROWS, peers: [], checks: {} };
try {
  const peers = [await moduleRows(), webglRows()];
  const third = gpujsRows();
  if (third) peers.push(third);
  report.renderer = peers[0].renderer;
  // Checked first: 2*x+y bit for bit against JavaScript's float32 sums,
  // heat against the module's own within 1e-5.
  const heatModule = peers[0]["heat x100"]();
  for (const peer of peers) {
    compare(peer.name + " 2x+y new arrays", peer["2x+y new arrays"](), axpyExpected, peer !== third);
    peer["2x+y resident"]();
    compare(peer.name + " 2x+y resident", peer["2x+y resident result"](), axpyExpected, peer !== third);
    report.checks[peer.name] = compare(peer.name + " heat x100", peer["heat x100"](), heatModule, false);
  }
  const times = Object.fromEntries(peers.map((p) => [p.name, Object.fromEntries(ROWS.map((r) => [r, []]))]));
  for (let repeat = 0; repeat < REPEATS; repeat++) {
    for (const row of ROWS) {
      for (const peer of repeat % 2 ? [...peers].reverse() : peers) {
        const start = performance.now();
        peer[row]();
        times[peer.name][row].push(performance.now() - start);
      }
    }
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  for (const peer of peers) {
    report.peers.push({ name: peer.name, readBack: peer.readBack ?? "",
                        ms: Object.fromEntries(ROWS.map((r) => [r, median(times[peer.name][r])])) });
  }
} catch (error) {
  report.failure = String(error) + "\n" + (error && error.stack);
}
await fetch("/result/bench", { method: "POST", body: JSON.stringify(report) });
