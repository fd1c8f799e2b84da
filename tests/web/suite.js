// The browser's side of tests/test_web.py: runs the jobs the test posts at
// /data/suite through the JavaScript module (each a call as the Python
// module would make it), makes the table of mistakes, and posts what came
// out to /result/suite. It checks nothing itself: the test compares.
import * as gpgpu from "/web/gpgpu.js";

const WRITE = " gl_FragColor = vec4(1.0);";
const READ = " gl_FragColor = texture2D(x, location);";
const STEP = " for (int i = 0; i < 4; i += 0) {}\n gl_FragColor = vec4(1.0);";

function decode(held) {
  const bytes = Uint8Array.from(atob(held.b64), (c) => c.charCodeAt(0));
  const Type = { float32: Float32Array, float16: Uint16Array, uint8: Uint8Array }[held.dtype];
  return new Type(bytes.buffer);
}

function encode(typed) {
  const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function described(array) {
  return { dtype: array.dtype, shape: array.shape, b64: encode(array.read()) };
}

function refusal(error) {
  if (!(error instanceof gpgpu.GpgpuError)) return { other: String(error) };
  return { kind: error.kind, message: error.message, cls: error.constructor.name };
}

// One job: arrays from the test's data, then one call of the module.
function run(ctx, job) {
  const arrays = {};
  for (const [name, held] of Object.entries(job.arrays ?? {})) {
    arrays[name] = ctx.array(decode(held), held.shape, { dtype: held.dtype, edge: held.edge });
  }
  const bindings = { ...arrays, ...(job.values ?? {}) };
  if (job.call === "read") return { out: [described(arrays.x)] };
  if (job.call === "sum" || job.call === "min" || job.call === "max") {
    return { numbers: Array.from(ctx[job.call](arrays.x)) };
  }
  if (job.call === "reduction") {
    const map = ctx.reduction(job.body, { inputs: job.inputs, params: job.params, op: job.op });
    return { numbers: Array.from(map.run(bindings)) };
  }
  const kernel = ctx.kernel(job.body, { inputs: job.inputs, outputs: job.outputs, params: job.params });
  const options = {};
  if (job.shape) options.shape = job.shape;
  if (job.dtype) options.dtype = job.dtype;
  if (job.reduce) { options.reduce = job.reduce; options.stopBelow = job.stopBelow; options.every = job.every; }
  const result = job.call === "iterate"
    ? kernel.iterate(job.passes, job.feedback, bindings, options)
    : kernel.run(bindings, options);
  const outs = result instanceof gpgpu.GpuArray ? [result] : kernel.outputs.map((n) => result[n]);
  const answer = { out: outs.map(described) };
  if (job.call === "iterate") {
    answer.passesRun = kernel.passesRun;
    answer.fed = Object.values(job.feedback).map((name) => described(arrays[name]));
  }
  return answer;
}

// Each mistake of tests/test_contract.py's table as a call of this module
// (null where it has no words for it).
function mistakes(ctx) {
  const x = ctx.zeros([2, 4, 4]);
  const small = ctx.zeros([2, 2, 4]);
  const reads = ctx.kernel(READ, { inputs: ["x"] });
  reads.run({ x }); // built before the counts are taken
  const takeInt = ctx.kernel(" gl_FragColor = vec4(float(n));", { params: { n: "int" } });
  const nine = "abcdefghi".split("");
  return {
    reserved: () => ctx.kernel(WRITE, { inputs: ["float"] }),
    generated: () => ctx.kernel(WRITE, { inputs: ["x"], params: { xScale: "float" } }),
    pass: () => ctx.kernel(WRITE, { params: { passNumber: "int" } }),
    type: () => ctx.kernel(WRITE, { params: { n: "double" } }),
    int: () => takeInt.run({ n: 2 ** 31 }, { shape: [2, 4, 4] }),
    edge: () => ctx.zeros([2, 4, 4], { edge: "bounce" }),
    reduction: () => ctx.reduction(WRITE, { op: "mean" }),
    grids: () => reads.run({ x: small }, { out: x }),
    nine: () => ctx.kernel(" out_a = vec4(1.0);", { outputs: nine }),
    "output-input": () => ctx.kernel(" out_x = vec4(1.0);", { inputs: ["x"], outputs: ["x"] }),
    step: () => ctx.kernel(STEP),
    dtype: () => ctx.array(new BigInt64Array(32), [2, 4, 4]),
    channels: () => ctx.zeros([2, 4, 5]),
    format: null, // formats come from the typed array and the shape
    passes: () => reads.iterate(0, { result: "x" }, { x }),
    feedback: () => reads.iterate(2, { result: "y" }, { x }),
  };
}

const report = { jobs: {}, mistakes: {} };
try {
  const suite = await (await fetch("/data/suite")).json();
  const ctx = await gpgpu.context();
  report.api = ctx.api;
  report.renderer = ctx.renderer;
  for (const [name, make] of Object.entries(mistakes(ctx))) {
    if (make === null) {
      report.mistakes[name] = null;
      continue;
    }
    const before = [ctx.programsBuilt, ctx.glPrograms()];
    try {
      make();
      report.mistakes[name] = { none: true };
    } catch (error) {
      report.mistakes[name] = refusal(error);
    }
    report.mistakes[name].unchanged =
      JSON.stringify(before) === JSON.stringify([ctx.programsBuilt, ctx.glPrograms()]);
  }
  for (const [name, job] of Object.entries(suite.jobs)) {
    try {
      report.jobs[name] = run(ctx, job);
    } catch (error) {
      report.jobs[name] = { error: refusal(error) };
    }
  }
  // A mistake told in the caller's names: the page's arrays have none of
  // the toolkit's own, as the Python module's have not.
  const x = ctx.zeros([2, 4, 4]);
  try {
    ctx.kernel(READ, { inputs: ["x"] }).run({ x }, { out: x });
  } catch (error) {
    report.selfRead = refusal(error);
  }
  try {
    ctx.kernel(" gl_FragColor = vec4(undeclared);");
  } catch (error) {
    report.build = { ...refusal(error), line: error.line, section: error.section, log: error.log };
  }
} catch (error) {
  report.failure = String(error) + "\n" + (error && error.stack);
}
await fetch("/result/suite", { method: "POST", body: JSON.stringify(report) });
