// The toolkit in the browser: the library compiled to WebAssembly on a WebGL
// 2 context (dist/gpgpu_wasm.mjs, built by scripts/web.sh), in the words of
// the Python module. This file translates JavaScript calls into the
// library's and its refusals into exceptions; every rule of a call is the
// library's own, so the same mistake gets the same sentence as in Python,
// gpgpu-run and C++.
import loadGpgpu from "./dist/gpgpu_wasm.mjs";

let loaded = null;
function native() {
  if (!loaded) loaded = loadGpgpu();
  return loaded;
}

/** The one error class of the toolkit: `kind` is the library's. */
export class GpgpuError extends Error {
  constructor(kind, message) {
    super(message);
    this.name = "GpgpuError";
    this.kind = kind;
  }
}
/** A kernel's shader did not compile or link: log, source, section, line. */
export class BuildError extends GpgpuError {
  constructor(message, details) {
    super("BUILD", message);
    this.name = "BuildError";
    this.log = details.log || "";
    this.source = details.source || "";
    this.section = details.section || "";
    this.line = details.line || 0;
  }
}
/** The WebGL in use lacks something needed. */
export class MissingFeatureError extends GpgpuError {
  constructor(message) {
    super("MISSING_FEATURE", message);
    this.name = "MissingFeatureError";
  }
}
/** GL could not make an object: out of memory, or a size it refuses. */
export class ResourceError extends GpgpuError {
  constructor(message) {
    super("RESOURCE", message);
    this.name = "ResourceError";
  }
}
/** A call that cannot give the right result. */
export class MisuseError extends GpgpuError {
  constructor(message) {
    super("MISUSE", message);
    this.name = "MisuseError";
  }
}

function translated(error) {
  if (!error || typeof error.gpgpuKind !== "string") return error;
  switch (error.gpgpuKind) {
    case "BUILD":
      return new BuildError(error.message, error);
    case "MISSING_FEATURE":
      return new MissingFeatureError(error.message);
    case "RESOURCE":
      return new ResourceError(error.message);
    case "MISUSE":
      return new MisuseError(error.message);
    default:
      return new GpgpuError(error.gpgpuKind, error.message);
  }
}

function call(f) {
  try {
    return f();
  } catch (error) {
    throw translated(error);
  }
}

// NumPy's name for the element of a typed array; float16 comes as its bits
// in a Uint16Array with dtype "float16". The library refuses the names it
// has no arrays of.
const DTYPES = new Map([
  [Float32Array, "float32"], [Float64Array, "float64"], [Uint8Array, "uint8"],
  [Uint8ClampedArray, "uint8"], [Int8Array, "int8"], [Uint16Array, "uint16"],
  [Int16Array, "int16"], [Uint32Array, "uint32"], [Int32Array, "int32"],
]);
if (typeof BigInt64Array !== "undefined") {
  DTYPES.set(BigInt64Array, "int64");
  DTYPES.set(BigUint64Array, "uint64");
}

function dtypeOf(data, dtype) {
  const own = DTYPES.get(data.constructor);
  if (own === undefined) throw new TypeError("the data is no typed array: give a Float32Array, Uint8Array or Uint16Array");
  if (dtype === undefined || dtype === own) return own;
  if (dtype === "float16" && own === "uint16") return "float16";
  throw new TypeError(`the data is a ${data.constructor.name}; an array of ${dtype} takes ${dtype === "float16" ? "a Uint16Array of its bits" : "its own typed array"}`);
}

function shapeOf(shape, what = "shape") {
  if (!Array.isArray(shape) || !shape.every((s) => Number.isInteger(s) && s >= 0)) {
    throw new TypeError(`${what} must be an array of whole numbers, not ${JSON.stringify(shape)}`);
  }
  return shape;
}

function bytesOf(data) {
  return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
}

/** An array on the GPU: a texture of float32, float16 or uint8, 1 to 4 channels. */
export class GpuArray {
  constructor(context, core) {
    this.context = context;
    this._core = core;
  }
  get shape() { return call(() => this._core.shape()); }
  get dtype() { return call(() => this._core.dtype()); }
  get edge() { return call(() => this._core.edge()); }
  set edge(name) { call(() => this._core.setEdge(String(name))); }
  get size() { return this.shape.reduce((a, b) => a * b, 1); }
  /** The values in C order: Float32Array, Uint16Array (float16 bits) or Uint8Array. */
  read() { return call(() => this._core.read()); }
  /** Replaces the values with `data`, of the array's own element and size. */
  write(data) {
    dtypeOf(data, this.dtype);
    call(() => this._core.write(bytesOf(data)));
    return this;
  }
  /** Gives the GPU storage back now, not at the context's close. */
  free() {
    if (this._core) this._core.delete();
    this._core = null;
  }
}

function arrayOf(value, what) {
  if (!(value instanceof GpuArray)) throw new TypeError(`${what} must be a GpuArray`);
  if (!value._core) throw new MisuseError("the array is freed");
  return value._core;
}

function numbersOf(name, value) {
  const list = typeof value === "number" ? [value] : Array.from(value ?? [], Number);
  if (typeof value !== "number" && !(Array.isArray(value) || ArrayBuffer.isView(value))) {
    throw new TypeError(`the parameter '${name}' is given ${typeof value}; give a number or an array of numbers`);
  }
  return list;
}

function placeOf(options) {
  const origin = options.origin ?? [0, 0];
  const whole = options.whole ?? [0, 0];
  return [options.firstPass ?? 1, origin[0], origin[1], whole[0], whole[1]];
}

class Program {
  constructor(context, core, inputs, params) {
    this.context = context;
    this._core = core;
    this.inputs = inputs;
    this.params = params;
  }
  get source() { return call(() => this._core.source()); }
  // (input arrays, parameter values) from a call's object of bindings.
  _bind(bindings) {
    for (const name of Object.keys(bindings)) {
      if (!(name in this.params) && !this.inputs.includes(name)) {
        throw new TypeError(`the kernel has no input or parameter '${name}'`);
      }
    }
    const arrays = this.inputs.map((name) => {
      if (!(name in bindings)) throw new TypeError(`the kernel's input '${name}' is not given`);
      return bindings[name];
    });
    const values = Object.entries(this.params).map(([name, type]) => {
      if (!(name in bindings)) throw new TypeError(`the kernel's parameter '${name}' (${type}) is not given`);
      return numbersOf(name, bindings[name]);
    });
    arrays.forEach((a, i) => arrayOf(a, this.inputs[i]));
    return { arrays, values };
  }
  free() {
    if (this._core) this._core.delete();
    this._core = null;
  }
}

/** A kernel body built once into a program, run into new or given arrays. */
export class Kernel extends Program {
  constructor(context, core, inputs, params) {
    super(context, core, inputs, params);
    this.outputs = call(() => core.outputs());
    this.passesRun = null;
  }
  _destinations(options, arrays, fed) {
    const names = this.outputs;
    if (options.out !== undefined && options.outs !== undefined) throw new TypeError("give out or outs, not both");
    if (options.out !== undefined) {
      if (names.length !== 1) throw new TypeError(`the kernel writes ${names.length} outputs: give outs, one array each`);
      arrayOf(options.out, "out");
      return [options.out];
    }
    if (options.outs !== undefined) {
      const outs = Array.isArray(options.outs) ? options.outs : names.map((n) => options.outs[n]);
      if (outs.length !== names.length) throw new TypeError(`the kernel writes ${names.length} outputs and is given ${outs.length} arrays`);
      outs.forEach((a, i) => arrayOf(a, names[i]));
      return outs;
    }
    const shape = options.shape === undefined ? null : shapeOf(options.shape);
    const first = arrays.length ? arrays[0]._core : null;
    return names.map((name) => {
      const source = fed[name];
      return new GpuArray(this.context, call(() =>
        this._core.output(source ? source._core : null, shape, first, options.dtype ?? "")));
    });
  }
  _result(dests) {
    if (dests.length === 1 && this.outputs.length === 1) return dests[0];
    return Object.fromEntries(this.outputs.map((name, i) => [name, dests[i]]));
  }
  /**
   * One pass; returns its output (an object by name for several).
   * `bindings` gives each input an array and each parameter its value.
   */
  run(bindings = {}, options = {}) {
    if (options.dtype !== undefined && (options.out || options.outs)) throw new TypeError("dtype is for new outputs: the arrays given keep their own");
    const { arrays, values } = this._bind(bindings);
    const dests = this._destinations(options, arrays, {});
    call(() => this._core.run(dests.map((d) => d._core), arrays.map((a) => a._core), values, placeOf(options)));
    return this._result(dests);
  }
  /**
   * `passes` passes, each reading the one before: `feedback` maps output
   * names to input names ({result: "x"}); between passes the two exchange
   * storage. Returns the last pass's output(s). `reduce` ("sum", "min",
   * "max") with `stopBelow` ends the run after the first `every`-th pass
   * whose first output's channel 0 reduces below it.
   */
  iterate(passes, feedback, bindings = {}, options = {}) {
    if (!Number.isInteger(passes)) throw new TypeError("passes must be a whole number");
    const every = options.every ?? 1;
    if (!Number.isInteger(every) || every < 1) throw new TypeError("every must be a whole number of at least 1");
    const place = placeOf(options);
    call(() => this.context._native.checkPasses(passes, place[0]));
    if (feedback === null || typeof feedback !== "object" || Array.isArray(feedback)) {
      throw new TypeError(`feedback maps output names to input names, e.g. {"${this.outputs[0]}": "${this.inputs[0] ?? "x"}"}`);
    }
    const { arrays, values } = this._bind(bindings);
    const indices = call(() => this._core.pairFeedback(Object.entries(feedback)));
    const fed = {};
    this.outputs.forEach((name, i) => { if (indices[i] >= 0) fed[name] = arrays[indices[i]]; });
    const dests = this._destinations(options, arrays, fed);
    const back = this.outputs.map((name) => (fed[name] ? fed[name]._core : null));
    const reduce = options.reduce ?? "";
    const stops = options.stopBelow !== undefined;
    this.passesRun = call(() => this._core.iterate(dests.map((d) => d._core), back, passes,
      arrays.map((a) => a._core), values, place, every, reduce, stops ? options.stopBelow : 0, stops));
    return this._result(dests);
  }
}

/** A map body reduced to one float a channel (sum, min or max). */
export class Reduction extends Program {
  constructor(context, core, inputs, params, op) {
    super(context, core, inputs, params);
    this.op = op;
  }
  run(bindings = {}, options = {}) {
    const { arrays, values } = this._bind(bindings);
    let shape = options.shape;
    if (shape === undefined) {
      if (!arrays.length) throw new TypeError("the reduction reads no array: give shape");
      shape = arrays[0].shape;
    }
    return call(() => this._core.reduce(shapeOf(shape), this.op, arrays.map((a) => a._core), values));
  }
}

/** The toolkit on one WebGL 2 context. */
export class Context {
  constructor(nativeModule, core) {
    this._native = nativeModule;
    this._core = core;
  }
  get api() { return call(() => this._core.api()); }
  get renderer() { return call(() => this._core.glString(0x1f01)); }
  get version() { return call(() => this._core.glString(0x1f02)); }
  get loopCap() { return call(() => this._core.loopCap()); }
  get programsBuilt() { return this._core.programsBuilt(); }
  get maxTextureSize() { return call(() => this._core.maxTextureSize()); }
  get maxDrawBuffers() { return call(() => this._core.maxDrawBuffers()); }
  /** GL's programs alive now (names 1 to 4096), for a test that nothing was built. */
  glPrograms() { return call(() => this._core.programs()); }
  get closed() { return this._core.closed(); }

  /** An array of `data` (a typed array), of `shape` ([data.length] unless given). */
  array(data, shape, options = {}) {
    const dtype = dtypeOf(data, options.dtype);
    call(() => this._native.checkDtype(dtype));
    shape = shapeOf(shape ?? [data.length]);
    return new GpuArray(this, call(() => this._core.array(shape, dtype, options.edge ?? "clamp", bytesOf(data))));
  }
  /** An array of zeros. */
  zeros(shape, options = {}) {
    const dtype = options.dtype ?? "float32";
    return new GpuArray(this, call(() => this._core.array(shapeOf(shape), String(dtype), options.edge ?? "clamp", null)));
  }
  /** A kernel: `inputs` names its arrays, `outputs` its outputs, `params` {name: type}. */
  kernel(body, options = {}) {
    const inputs = [...(options.inputs ?? [])];
    const params = { ...(options.params ?? {}) };
    const outputs = options.outputs ? [...options.outputs] : [];
    const core = call(() => this._core.kernel(String(body), inputs, outputs, Object.entries(params), options.prelude ?? ""));
    return new Kernel(this, core, inputs, params);
  }
  /** A reduction of the map body's gl_FragColor by `op`: "sum", "min" or "max". */
  reduction(body, options = {}) {
    const op = options.op ?? "sum";
    call(() => this._core.checkReduction(String(op)));
    const inputs = [...(options.inputs ?? [])];
    const params = { ...(options.params ?? {}) };
    const core = call(() => this._core.kernel(String(body), inputs, [], Object.entries(params), options.prelude ?? ""));
    return new Reduction(this, core, inputs, params, op);
  }
  /** The sum of each channel (four for a one-dimensional array), as a Float32Array. */
  sum(array) { return call(() => this._core.reduce(arrayOf(array, "array"), "sum")); }
  min(array) { return call(() => this._core.reduce(arrayOf(array, "array"), "min")); }
  max(array) { return call(() => this._core.reduce(arrayOf(array, "array"), "max")); }
  /** Waits until every pass queued so far is done. */
  finish() { call(() => this._core.finish()); }
  /** Ends the context; arrays and kernels made in it refuse any later use. */
  close() { this._core.close(); }
}

/** The toolkit's context on a WebGL 2 context of its own (loads the module once). */
export async function context() {
  const m = await native();
  return new Context(m, call(() => m.makeContext()));
}

/** The names the library knows: edges, dtypes, reductions, parameter types. */
export async function names(which) {
  const m = await native();
  return m.names(which);
}

export default { context, names, GpgpuError, BuildError, MissingFeatureError, ResourceError, MisuseError };
