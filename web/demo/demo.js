// The demo page: a Gray-Scott simulation iterated on the GPU and drawn on
// a canvas, and a filter over the photo the page ships, each kernel's text
// editable. The arrays are read back and drawn through the canvas's 2D
// context: the module does the computing, the page only shows it.
import * as gpgpu from "../gpgpu.js";

const SIZE = 256;
const GRAY_SCOTT = `// s.r is u, s.g is v; wrap edges make a torus.
vec2 dx = vec2(sScale.x, 0.0), dy = vec2(0.0, sScale.y);
vec4 c = texture2D(s, location);
vec4 lap = texture2D(s, location + dx) + texture2D(s, location - dx)
         + texture2D(s, location + dy) + texture2D(s, location - dy) - 4.0 * c;
float uvv = c.r * c.g * c.g;
gl_FragColor = vec4(c.r + Du * lap.r - uvv + F * (1.0 - c.r),
                    c.g + Dv * lap.g + uvv - (F + k) * c.g, 0.0, 0.0);`;
const FILTER = `// An unsharp mask: the photo plus amount times its detail.
vec2 dx = vec2(photoScale.x, 0.0), dy = vec2(0.0, photoScale.y);
vec4 c = texture2D(photo, location);
vec4 blur = (texture2D(photo, location + dx) + texture2D(photo, location - dx)
           + texture2D(photo, location + dy) + texture2D(photo, location - dy)) * 0.25;
gl_FragColor = vec4(clamp(c.rgb + amount * (c.rgb - blur.rgb) * 2.0, 0.0, 1.0), 1.0);`;

const query = new URLSearchParams(location.search);
const $ = (id) => document.getElementById(id);

function described(error) {
  if (error instanceof gpgpu.BuildError) {
    return `${error.message}\n${error.log}`;
  }
  return error instanceof gpgpu.GpgpuError ? `${error.kind}: ${error.message}` : String(error);
}

// u = 1 and v = 0 everywhere, with a few squares seeded with v.
function seeded() {
  const data = new Float32Array(SIZE * SIZE * 2);
  for (let i = 0; i < SIZE * SIZE; i++) data[2 * i] = 1;
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let n = 0; n < 12; n++) {
    const x0 = Math.floor(random() * (SIZE - 20)), y0 = Math.floor(random() * (SIZE - 20));
    for (let y = y0; y < y0 + 12; y++) {
      for (let x = x0; x < x0 + 12; x++) {
        data[2 * (y * SIZE + x)] = 0.5;
        data[2 * (y * SIZE + x) + 1] = 0.25;
      }
    }
  }
  return data;
}

function drawSimulation(state, canvas) {
  const values = state.read();
  const picture = canvas.getContext("2d").createImageData(SIZE, SIZE);
  for (let i = 0; i < SIZE * SIZE; i++) {
    const v = Math.min(1, Math.max(0, values[2 * i + 1] * 3));
    picture.data[4 * i] = 255 * v;
    picture.data[4 * i + 1] = 255 * v * v;
    picture.data[4 * i + 2] = 80 + 175 * (1 - v);
    picture.data[4 * i + 3] = 255;
  }
  canvas.getContext("2d").putImageData(picture, 0, 0);
}

async function photoPixels() {
  const image = new Image();
  image.src = "photo.png";
  await image.decode();
  const canvas = new OffscreenCanvas(image.width, image.height);
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  const pixels = context.getImageData(0, 0, image.width, image.height);
  return { width: image.width, height: image.height, data: new Uint8Array(pixels.data.buffer) };
}

const ctx = await gpgpu.context();
$("status").textContent = `gpgpu on ${ctx.renderer} (${ctx.version})`;

// The simulation: two arrays that exchange roles each frame.
let state = ctx.array(seeded(), [SIZE, SIZE, 2], { edge: "wrap" });
let next = ctx.zeros([SIZE, SIZE, 2], { edge: "wrap" });
const params = { F: 0.037, k: 0.06, Du: 0.2097, Dv: 0.105 };
let step = null;
$("simulation-body").value = GRAY_SCOTT;
function buildStep() {
  try {
    const made = ctx.kernel($("simulation-body").value, {
      inputs: ["s"], params: { F: "float", k: "float", Du: "float", Dv: "float" } });
    if (step) step.free();
    step = made;
    $("simulation-error").textContent = "";
  } catch (error) {
    $("simulation-error").textContent = described(error);
  }
}
function simulate(passes) {
  if (!step) return;
  try {
    step.iterate(passes, { result: "s" }, { s: state, ...params }, { out: next });
    [state, next] = [next, state];
  } catch (error) {
    $("simulation-error").textContent = described(error);
  }
}
$("simulation-apply").onclick = buildStep;
$("reset").onclick = () => state.write(seeded());
buildStep();

// The filter: the photo as a uint8 RGBA array, filtered into another.
const picture = await photoPixels();
const photo = ctx.array(picture.data, [picture.height, picture.width, 4]);
let filter = null;
$("photo-body").value = FILTER;
function applyFilter() {
  try {
    const made = ctx.kernel($("photo-body").value, { inputs: ["photo"], params: { amount: "float" } });
    const out = made.run({ photo, amount: Number($("amount").value) });
    const pixels = new ImageData(new Uint8ClampedArray(out.read().buffer), picture.width, picture.height);
    $("photo").getContext("2d").putImageData(pixels, 0, 0);
    out.free();
    if (filter) filter.free();
    filter = made;
    $("photo-error").textContent = "";
  } catch (error) {
    $("photo-error").textContent = described(error);
  }
}
$("photo-apply").onclick = applyFilter;
$("amount").oninput = applyFilter;
applyFilter();

// A test (tests/test_web.py) asks for a number of steps and a report:
// the canvases' pixels once that many have run.
const wanted = query.has("steps") ? Number(query.get("steps")) : Infinity;
let done = 0;
function frame() {
  const passes = Math.min(Number($("steps").value) || 1, wanted - done);
  if (passes > 0) {
    simulate(passes);
    done += passes;
    drawSimulation(state, $("simulation"));
  }
  if (done < wanted) {
    requestAnimationFrame(frame);
  } else if (query.has("report")) {
    fetch("/result/" + query.get("report"), {
      method: "POST",
      body: JSON.stringify({
        steps: done,
        simulation: $("simulation").toDataURL("image/png"),
        photo: $("photo").toDataURL("image/png"),
        errors: [$("simulation-error").textContent, $("photo-error").textContent],
      }),
    });
  }
}
requestAnimationFrame(frame);
