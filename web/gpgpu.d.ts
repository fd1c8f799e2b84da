// Types of the toolkit's JavaScript module (gpgpu.js): the library on WebGL 2.

/** NumPy's names of the elements an array holds. */
export type Dtype = "float32" | "float16" | "uint8";
/** What a kernel reads past an array's edge ("zero" is refused on WebGL 2). */
export type Edge = "clamp" | "wrap" | "mirror" | "zero";
export type ParamType = "float" | "vec2" | "vec3" | "vec4" | "int";
export type ReduceOp = "sum" | "min" | "max";
/** (N,), (H, W) or (H, W, C) with C from 1 to 4. */
export type Shape = number[];
/** float32 data, float16 as its bits (with dtype "float16"), or uint8. */
export type ArrayData = Float32Array | Uint16Array | Uint8Array | Uint8ClampedArray;
/** A parameter's value: one number, or 2 to 4 for a vector. */
export type ParamValue = number | number[] | Float32Array;
/** Each input's array and each parameter's value, by name. */
export type Bindings = Record<string, GpuArray | ParamValue>;

/** The one error class of the toolkit; `kind` is the library's. */
export class GpgpuError extends Error {
  readonly kind: "BUILD" | "MISSING_FEATURE" | "RESOURCE" | "MISUSE" | string;
}
/** A kernel's shader did not compile or link. */
export class BuildError extends GpgpuError {
  readonly kind: "BUILD";
  /** GL's info log, the whole shader text, where the error is in your text (line 1 first; 0 unknown). */
  readonly log: string;
  readonly source: string;
  readonly section: "kernel body" | "prelude" | "";
  readonly line: number;
}
/** The WebGL in use lacks something needed (zero edges, a WebGL 2 context). */
export class MissingFeatureError extends GpgpuError {
  readonly kind: "MISSING_FEATURE";
}
/** GL could not make an object: out of memory, or a size it refuses. */
export class ResourceError extends GpgpuError {
  readonly kind: "RESOURCE";
}
/** A call that cannot give the right result. */
export class MisuseError extends GpgpuError {
  readonly kind: "MISUSE";
}

/** An array on the GPU. */
export class GpuArray {
  readonly context: Context;
  readonly shape: Shape;
  readonly dtype: Dtype;
  /** The number of values: the product of the shape. */
  readonly size: number;
  edge: Edge;
  /** The values in C order: Float32Array, Uint16Array (float16 bits) or Uint8Array. */
  read(): Float32Array | Uint16Array | Uint8Array;
  /** Replaces the values with data of the array's own element and size. */
  write(data: ArrayData): this;
  /** Gives the GPU storage back now. */
  free(): void;
}

export interface CallOptions {
  /** The output array (one output). */
  out?: GpuArray;
  /** The output arrays, in the kernel's order or by name. */
  outs?: GpuArray[] | Record<string, GpuArray>;
  /** The shape of new outputs where the kernel reads no input. */
  shape?: Shape;
  /** The element of new outputs. */
  dtype?: Dtype;
  /** The pass number of the first pass (passNumber), 1 unless given. */
  firstPass?: number;
  /** The outputs' first texel in the whole array, and the whole array's size in texels. */
  origin?: [number, number];
  whole?: [number, number];
}

export interface IterateOptions extends CallOptions {
  /** Reduce the first output after every `every`-th pass (1 unless given). */
  every?: number;
  /** With stopBelow: end the run after the first reduction whose channel 0 is below it. */
  reduce?: ReduceOp;
  stopBelow?: number;
}

/** The outputs of a call: one array, or an object by output name for several. */
export type Outputs = GpuArray | Record<string, GpuArray>;

export class Kernel {
  readonly context: Context;
  readonly inputs: string[];
  readonly outputs: string[];
  readonly params: Record<string, ParamType>;
  readonly source: string;
  /** The passes the last iterate ran (null before any). */
  readonly passesRun: number | null;
  /** One pass. */
  run(bindings?: Bindings, options?: CallOptions): Outputs;
  /** `passes` passes, each reading the one before; feedback maps output names to input names. */
  iterate(passes: number, feedback: Record<string, string>, bindings?: Bindings,
          options?: IterateOptions): Outputs;
  free(): void;
}

export class Reduction {
  readonly context: Context;
  readonly inputs: string[];
  readonly params: Record<string, ParamType>;
  readonly op: ReduceOp;
  /** One float a channel of the first input's shape (or options.shape). */
  run(bindings?: Bindings, options?: { shape?: Shape }): Float32Array;
  free(): void;
}

export interface KernelOptions {
  inputs?: string[];
  /** Named outputs: the body writes out_NAME. One unnamed output (gl_FragColor) unless given. */
  outputs?: string[];
  params?: Record<string, ParamType>;
  prelude?: string;
}

export class Context {
  /** Always "gles": WebGL 2 is OpenGL ES 3. */
  readonly api: string;
  readonly renderer: string;
  readonly version: string;
  /** The longest loop a pass may run (measured once). */
  readonly loopCap: number;
  readonly programsBuilt: number;
  readonly maxTextureSize: number;
  readonly maxDrawBuffers: number;
  readonly closed: boolean;
  /** GL's programs alive now. */
  glPrograms(): number;
  /** An array of the data, of shape [data.length] unless given. */
  array(data: ArrayData | BigInt64Array | Float64Array | Int32Array, shape?: Shape,
        options?: { dtype?: Dtype; edge?: Edge }): GpuArray;
  zeros(shape: Shape, options?: { dtype?: Dtype; edge?: Edge }): GpuArray;
  kernel(body: string, options?: KernelOptions): Kernel;
  reduction(body: string, options?: Omit<KernelOptions, "outputs"> & { op?: ReduceOp }): Reduction;
  /** One number a channel (four for a one-dimensional array). */
  sum(array: GpuArray): Float32Array;
  min(array: GpuArray): Float32Array;
  max(array: GpuArray): Float32Array;
  finish(): void;
  close(): void;
}

/** The toolkit's context on a WebGL 2 context of its own. */
export function context(): Promise<Context>;
/** The names the library knows. */
export function names(which: "edges" | "dtypes" | "reductions" | "params"): Promise<string[]>;

declare const gpgpu: {
  context: typeof context;
  names: typeof names;
  GpgpuError: typeof GpgpuError;
  BuildError: typeof BuildError;
  MissingFeatureError: typeof MissingFeatureError;
  ResourceError: typeof ResourceError;
  MisuseError: typeof MisuseError;
};
export default gpgpu;
