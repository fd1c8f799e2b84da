// Compiled (not run) by tests/test_web.py with tsc --strict: the module's
// declarations (web/gpgpu.d.ts) take the calls the docs and the demo make.
import * as gpgpu from "../../web/gpgpu.js";

async function main(): Promise<number> {
  const ctx: gpgpu.Context = await gpgpu.context();
  const x = ctx.array(new Float32Array(16), [4, 4]);
  const h = ctx.array(new Uint16Array(16), [4, 4], { dtype: "float16", edge: "wrap" });
  const k = ctx.kernel(" gl_FragColor = texture2D(x, location) * s;", { inputs: ["x"], params: { s: "float" } });
  const y = k.run({ x, s: 2 }) as gpgpu.GpuArray;
  const both = ctx.kernel(" out_a = vec4(1.0); out_b = vec4(2.0);", { outputs: ["a", "b"] })
    .run({}, { shape: [4, 4] }) as Record<string, gpgpu.GpuArray>;
  const last = k.iterate(10, { result: "x" }, { x, s: 0.5 }, { reduce: "max", stopBelow: 1e-3 });
  const values: Float32Array | Uint16Array | Uint8Array = y.read();
  const total: Float32Array = ctx.sum(y);
  const map = ctx.reduction(" gl_FragColor = texture2D(x, location);", { inputs: ["x"], op: "max" });
  try {
    ctx.zeros([2, 2], { edge: "zero" });
  } catch (error) {
    if (error instanceof gpgpu.MissingFeatureError) console.log(error.kind, error.message);
    if (error instanceof gpgpu.BuildError) console.log(error.line, error.log);
  }
  h.edge = "mirror";
  return values.length + total[0] + map.run({ x })[0] + both.a.size + (last instanceof gpgpu.GpuArray ? 1 : 0) + (k.passesRun ?? 0);
}
main();
