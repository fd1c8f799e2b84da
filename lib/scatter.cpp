#include "lib/scatter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gl/entry.h"
#include "gl/points.h"
#include "rules/error.h"
#include "rules/format.h"

namespace gpgpu {
namespace {

enum { HISTOGRAM = 0, ADD = 1 };

// Every point adds the fragment shader's input.
const char* const FRAGMENT =
    "in vec4 gpgpuAdded;\n"
    "out vec4 gpgpuSum;\n"
    "void main(void) { gpgpuSum = gpgpuAdded; }\n";

// Point i counts value c of texel t of `source`; `edges` holds each row's
// comparison edges, then the lowest and highest value it counts.
const char* const HISTOGRAM_VERTEX =
    "uniform sampler2D source;\n"
    "uniform sampler2D edges;\n"
    "uniform int sourceWidth, perTexel, values, bytes, bins, rowOfChannel;\n"
    "uniform vec2 targetSize;\n"
    "out vec4 gpgpuAdded;\n"
    "void main(void) {\n"
    " int i = gl_VertexID;\n"
    " int t = i / perTexel, c = i - t * perTexel;\n"
    " vec4 texel = texelFetch(source, ivec2(t % sourceWidth, t / sourceWidth), 0);\n"
    " float v = c == 0 ? texel.x : c == 1 ? texel.y : c == 2 ? texel.z : texel.w;\n"
    " if (bytes == 1) v = floor(v * 255.0 + 0.5);\n"
    " int row = rowOfChannel == 1 ? c : 0;\n"
    " float first = texelFetch(edges, ivec2(0, row), 0).x;\n"
    " float last = texelFetch(edges, ivec2(bins, row), 0).x;\n"
    " bool keep = i < values && v >= texelFetch(edges, ivec2(bins + 1, row), 0).x &&\n"
    "             v <= texelFetch(edges, ivec2(bins + 2, row), 0).x;\n"
    " float at = keep ? (v - first) / (last - first) * float(bins) : 0.0;\n"
    " int k = int(clamp(floor(at), 0.0, float(bins - 1)));\n"
    // The estimate is within a bin or two: the edges decide, as NumPy's do.
    " for (int s = 0; s < 2; s++) {\n"
    "  if (k > 0 && v < texelFetch(edges, ivec2(k, row), 0).x) k--;\n"
    "  if (k < bins - 1 && v >= texelFetch(edges, ivec2(k + 1, row), 0).x) k++;\n"
    " }\n"
    " gpgpuAdded = vec4(1.0, 0.0, 0.0, 0.0);\n"
    " vec2 place = (vec2(float(k), float(row)) + 0.5) / targetSize * 2.0 - 1.0;\n"
    " gl_Position = keep ? vec4(place, 0.0, 1.0) : vec4(2.0, 2.0, 0.0, 1.0);\n"
    " gl_PointSize = 1.0;\n"
    "}\n";

// Point i adds texel i of `source` where texel i of `index` says.
const char* const ADD_VERTEX =
    "uniform sampler2D source;\n"
    "uniform sampler2D index;\n"
    "uniform int sourceWidth;\n"
    "uniform vec2 targetSize;\n"
    "out vec4 gpgpuAdded;\n"
    "void main(void) {\n"
    " ivec2 at = ivec2(gl_VertexID % sourceWidth, gl_VertexID / sourceWidth);\n"
    " float f = texelFetch(index, at, 0).x;\n"
    " bool keep = f >= 0.0 && f < targetSize.x * targetSize.y && f == floor(f);\n"
    " float row = floor(keep ? f / targetSize.x : 0.0);\n"
    " float column = f - row * targetSize.x;\n"
    // f / width may round up to the next row at its last column.
    " if (column < 0.0) { row -= 1.0; column += targetSize.x; }\n"
    " gpgpuAdded = texelFetch(source, at, 0);\n"
    " vec2 place = (vec2(column, row) + 0.5) / targetSize * 2.0 - 1.0;\n"
    " gl_Position = keep ? vec4(place, 0.0, 1.0) : vec4(2.0, 2.0, 0.0, 1.0);\n"
    " gl_PointSize = 1.0;\n"
    "}\n";

// A histogram of few bins is gathered in two fragment passes, which every
// renderer thread shares, where points would be added by the one thread
// that holds the counts' texels. The first bins each value (its bin, or -1
// when it is not counted), four neighbouring texels' values of one channel
// to a texel, each channel in a band of rows of its own; the second counts,
// for four bins a texel, the values of one block of rows of a band that
// fall in them. The host adds the blocks' counts in float64.
const char* const BIN_PRELUDE =
    "float edgeAt(float k, float row) {\n"
    "  return texture2D(edges, (vec2(k, row) + 0.5) * edgesScale).x;\n"
    "}\n"
    "float binOf(float sx, float sy, float s, float row, vec4 bounds) {\n"
    "  vec4 texel = texture2D(source, (vec2(sx, sy) + 0.5) * sourceScale);\n"
    "  float v = s < 0.5 ? texel.x : s < 1.5 ? texel.y : s < 2.5 ? texel.z : texel.w;\n"
    "  if (bytes > 0.5) v = floor(v * 255.0 + 0.5);\n"
    // Past the array's own values (its padding, the grid's right edge).
    "  bool inside = sx < sourceSize.x && (sy < last.y || (sy == last.y &&\n"
    "                (sx < last.x || (sx == last.x && s <= last.z))));\n"
    "  if (!(inside && v >= bounds.z && v <= bounds.w)) return -1.0;\n"
    "  float k = clamp(floor((v - bounds.x) / (bounds.y - bounds.x) * bins), 0.0, bins - 1.0);\n"
    // The estimate is within a bin or two: the edges decide, as NumPy's do.
    "  for (int step = 0; step < 2; step++) {\n"
    "    if (k > 0.0 && v < edgeAt(k, row)) k -= 1.0;\n"
    "    if (k < bins - 1.0 && v >= edgeAt(k + 1.0, row)) k += 1.0;\n"
    "  }\n"
    "  return k;\n"
    "}\n";

const char* const BIN_BODY =
    " vec2 q = floor(gl_FragCoord.xy);\n"
    " float s = floor((q.y + 0.5) / sourceSize.y);\n"
    " float sy = q.y - s * sourceSize.y;\n"
    " float row = rowOfChannel > 0.5 ? s : 0.0;\n"
    " vec4 bounds = vec4(edgeAt(0.0, row), edgeAt(bins, row), edgeAt(bins + 1.0, row),\n"
    "                    edgeAt(bins + 2.0, row));\n"
    " float x = 4.0 * q.x;\n"
    " gl_FragColor = vec4(binOf(x, sy, s, row, bounds), binOf(x + 1.0, sy, s, row, bounds),\n"
    "                     binOf(x + 2.0, sy, s, row, bounds), binOf(x + 3.0, sy, s, row, "
    "bounds));\n";

// The counting pass of `outputs` outputs: texel (j, b) of output o counts
// bins 4 (j outputs + o) to that + 3 over block b (of `block.y` rows of
// `block.x` texels) of the bands of `block.z` rows, one a channel. Each
// value read is counted for every output's four bins.
std::string countBody(int outputs) {
  std::string text =
      " vec2 q = floor(gl_FragCoord.xy);\n"
      " float s = floor((q.y + 0.5) / blocks);\n"
      " float first = (q.y - s * blocks) * block.y;\n"
      " float rows = min(block.y, block.z - first);\n"
      " first += s * block.z;\n";
  for (int o = 0; o < outputs; o++) {
    std::string n = std::to_string(o);
    text += " vec4 k" + n + " = 4.0 * (q.x * " + std::to_string(outputs) + ".0 + " + n +
            ".0) + vec4(0.0, 1.0, 2.0, 3.0);\n vec4 n" + n + " = vec4(0.0);\n";
  }
  text +=
      " for (float r = 0.0; r < rows; r += 1.0) {\n"
      "  for (float x = 0.0; x < block.x; x += 1.0) {\n"
      "   vec4 v = texture2D(binned, (vec2(x, first + r) + 0.5) * binnedScale);\n";
  for (int o = 0; o < outputs; o++) {
    std::string n = std::to_string(o);
    text += "   n" + n + " += vec4(equal(vec4(v.x), k" + n + ")) + vec4(equal(vec4(v.y), k" + n +
            ")) + vec4(equal(vec4(v.z), k" + n + ")) + vec4(equal(vec4(v.w), k" + n + "));\n";
  }
  text += "  }\n }\n";
  for (int o = 0; o < outputs; o++) {
    text += " out_c" + std::to_string(o) + " = n" + std::to_string(o) + ";\n";
  }
  return text;
}

// The most bins the passes gather; more count as points, whose cost does
// not grow with the bins.
constexpr std::size_t GATHERED_BINS = 4096;

// The most outputs of a counting pass: GL gives at least 4 (OpenGL ES
// 3.0), Mesa 8.
constexpr int MOST_COUNT_OUTPUTS = 8;

// The least float32 not below `x`, and the greatest not above it.
float floatAtLeast(double x) {
  float f = float(x);
  return double(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}
float floatAtMost(double x) {
  float f = float(x);
  return double(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

int channelsOf(const Array& array) { return array.grid().channels; }

}  // namespace

std::vector<double> histogramEdges(Element element, std::size_t bins, double lo, double hi,
                                   std::size_t maxBins) {
  if (bins < 1 || bins > maxBins) {
    throw Error(ErrorKind::MISUSE, "a histogram has 1 to " + std::to_string(maxBins) +
                                       " bins here, not " + std::to_string(bins));
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    throw Error(ErrorKind::MISUSE, "a histogram's range must be finite, not [" +
                                       std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
  if (lo > hi) {
    throw Error(ErrorKind::MISUSE, "a histogram's range must not end below its start: [" +
                                       std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  // numpy.linspace: start + k * step, the last edge the stop itself.
  std::vector<double> edges(bins + 1);
  const double step = (hi - lo) / double(bins);
  for (std::size_t k = 0; k <= bins; k++) edges[k] = k == bins ? hi : lo + double(k) * step;
  for (double& edge : edges) {
    if (element == Element::FLOAT32) edge = double(float(edge));
    if (element == Element::FLOAT16) edge = double(floatFromHalf(halfFromFloat(float(edge))));
  }
  return edges;
}

Scatter::Scatter(Context& context) : own_(context.glShared()) {}
Scatter::~Scatter() = default;

Program& Scatter::program(int which) {
  std::unique_ptr<Program>& made = programs_[which];
  if (!made) {
    const GlState& gl = own_.gl();
    const std::string vertex =
        pointVersionLines(gl.api) + (which == HISTOGRAM ? HISTOGRAM_VERTEX : ADD_VERTEX);
    const std::string fragment = pointVersionLines(gl.api) + FRAGMENT;
    made = std::make_unique<Program>(gl.entries, vertex.c_str(), fragment.c_str());
  }
  return *made;
}

Histogram Scatter::histogram(Array& array, std::size_t bins,
                             std::optional<std::pair<double, double>> range) {
  Context& context = array.liveContext();
  GlState& gl = context.gl();
  const Element element = array.format().element;
  const int perTexel = channelsOf(array);
  const bool oneDimensional = array.shape().size() == 1;
  const std::size_t rows = oneDimensional ? 1 : std::size_t(perTexel);
  // Each row's edges, then the two bounds of what it counts, in one row of a texture.
  const std::size_t maxBins = std::size_t(gl.maxTextureSize) - 3;
  Histogram result;
  result.rows = rows;
  result.bins = bins;
  std::vector<std::pair<double, double>> ranges(rows);
  if (range) {
    std::fill(ranges.begin(), ranges.end(), *range);
    histogramEdges(element, bins, range->first, range->second, maxBins);
  } else {
    if (bins < 1 || bins > maxBins) histogramEdges(element, bins, 0, 1, maxBins);
    if (!reducer_) reducer_ = std::make_unique<Reducer>(own_);
    std::vector<float> low = reducer_->reduceArray(array, ReduceOp::MIN);
    std::vector<float> high = reducer_->reduceArray(array, ReduceOp::MAX);
    for (std::size_t r = 0; r < rows; r++) {
      ranges[r] = {low[r], high[r]};
      if (oneDimensional) {
        ranges[r] = {*std::min_element(low.begin(), low.end()),
                     *std::max_element(high.begin(), high.end())};
      }
      if (!std::isfinite(ranges[r].first) || !std::isfinite(ranges[r].second)) {
        throw Error(ErrorKind::MISUSE,
                    "a histogram without a range takes the values' own, and channel " +
                        std::to_string(r) + " holds NaN or infinity; give a range");
      }
    }
  }
  const std::size_t width = bins + 3;
  std::vector<float> table(width * rows);
  for (std::size_t r = 0; r < rows; r++) {
    std::vector<double> edges =
        histogramEdges(element, bins, ranges[r].first, ranges[r].second, maxBins);
    const bool exact = element != Element::UINT8;
    for (std::size_t k = 0; k <= bins; k++) {
      table[r * width + k] = exact ? float(edges[k]) : floatAtLeast(edges[k]);
    }
    // NumPy compares the first and last edges as given in the data's type.
    table[r * width + bins + 1] = exact ? float(edges[0]) : floatAtLeast(edges[0]);
    table[r * width + bins + 2] = exact ? float(edges[bins]) : floatAtMost(edges[bins]);
    result.edges.push_back(std::move(edges));
  }
  Array edges(&own_, "edges", {rows, width}, table.data());
  if (bins <= GATHERED_BINS) {
    gather(array, edges, bins, !oneDimensional, result.counts);
    return result;
  }
  requireAddedPoints(gl);
  Array counts(&own_, "counts", {rows, bins});
  Program& p = program(HISTOGRAM);
  const GlEntries& e = gl.entries;
  counts.Framebuffer::bind();
  e.useProgram(p.handle());
  array.Texture::bind(0);
  edges.Texture::bind(1);
  e.uniform1i(p.uniform("source"), 0);
  e.uniform1i(p.uniform("edges"), 1);
  e.uniform1i(p.uniform("sourceWidth"), array.grid().width);
  e.uniform1i(p.uniform("perTexel"), perTexel);
  e.uniform1i(p.uniform("values"), int(array.grid().values));
  e.uniform1i(p.uniform("bytes"), element == Element::UINT8);
  e.uniform1i(p.uniform("bins"), int(bins));
  e.uniform1i(p.uniform("rowOfChannel"), !oneDimensional);
  e.uniform2f(p.uniform("targetSize"), float(bins), float(rows));
  const bool all[4] = {true, true, true, true};
  drawAddedPoints(gl, array.grid().width * array.grid().height * perTexel, all);
  std::vector<float> read(rows * bins);
  counts.readFloats(read.data());
  result.counts.assign(read.begin(), read.end());
  return result;
}

Kernel& Scatter::kernel(int which) {
  std::unique_ptr<Kernel>& made = kernels_[which];
  if (!made) {
    KernelOptions options;
    if (which == HISTOGRAM) {
      options.prelude = BIN_PRELUDE;
      options.parameters = {{"bins", ParamType::FLOAT},
                            {"bytes", ParamType::FLOAT},
                            {"rowOfChannel", ParamType::FLOAT},
                            {"sourceSize", ParamType::VEC2},
                            {"last", ParamType::VEC3}};
      options.resample = {"source", "edges"};
      made = std::make_unique<Kernel>(own_, BIN_BODY, std::vector<std::string>{"source", "edges"},
                                      options);
    } else {
      // A counting pass of `which - ADD` outputs.
      options.parameters = {{"blocks", ParamType::FLOAT}, {"block", ParamType::VEC3}};
      options.resample = {"binned"};
      for (int o = 0; o < which - ADD; o++) options.outputs.push_back("c" + std::to_string(o));
      made = std::make_unique<Kernel>(own_, countBody(which - ADD),
                                      std::vector<std::string>{"binned"}, options);
    }
  }
  return *made;
}

void Scatter::gather(Array& array, Array& edges, std::size_t bins, bool rowOfChannel,
                     std::vector<double>& counts) {
  const TexelGrid& grid = array.grid();
  const std::size_t bands = std::size_t(grid.channels);
  // Four texels' values of a channel to a texel of `binned`, a band of the
  // grid's rows a channel.
  const std::size_t width = (std::size_t(grid.width) + 3) / 4;
  const std::size_t height = std::size_t(grid.height);
  Array binned(&own_, "binned", {height * bands, width, 4}, Element::FLOAT32, Array::Uncleared{});
  const std::size_t last = grid.values - 1;
  const std::size_t lastTexel = last / bands;
  kernel(HISTOGRAM).run(
      binned, {&array, &edges},
      {{"bins", Value(float(bins))},
       {"bytes", Value(array.format().element == Element::UINT8 ? 1.0f : 0.0f)},
       {"rowOfChannel", Value(rowOfChannel ? 1.0f : 0.0f)},
       {"sourceSize", Value(float(grid.width), float(grid.height))},
       {"last", Value(float(lastTexel % std::size_t(grid.width)),
                      float(lastTexel / std::size_t(grid.width)), float(last % bands))}});
  // Blocks of whole rows, enough of them a band for every renderer thread
  // to take some, each counting at most 4 * 2^20 values: every block's
  // count stays an exact float32 integer.
  // Each value read counts into the bins of every output of the pass.
  const std::size_t quads = (bins + 3) / 4;
  const std::size_t outputs = std::size_t(
      std::max(1, std::min({MOST_COUNT_OUTPUTS, own_.gl().maxDrawBuffers, int(quads)})));
  const std::size_t columns = (quads + outputs - 1) / outputs;
  std::size_t perBlock = std::max<std::size_t>(1, (height * bands + 2047) / 2048);
  perBlock = std::min(perBlock, std::max<std::size_t>(1, (std::size_t(1) << 20) / width));
  const std::size_t blocks = (height + perBlock - 1) / perBlock;
  std::vector<std::unique_ptr<Array>> partial;
  Arrays targets;
  for (std::size_t o = 0; o < outputs; o++) {
    partial.push_back(std::make_unique<Array>(&own_, "partial",
                                              std::vector<std::size_t>{blocks * bands, columns, 4},
                                              Element::FLOAT32, Array::Uncleared{}));
    targets.push_back(partial.back().get());
  }
  kernel(ADD + int(outputs))
      .run(targets, {&binned},
           {{"blocks", Value(float(blocks))},
            {"block", Value(float(width), float(perBlock), float(height))}});
  const std::size_t rows = rowOfChannel ? bands : 1;
  counts.assign(rows * bins, 0.0);
  std::vector<float> read(blocks * bands * columns * 4);
  for (std::size_t o = 0; o < outputs; o++) {
    partial[o]->readFloats(read.data());
    for (std::size_t b = 0; b < blocks * bands; b++) {
      const std::size_t row = rowOfChannel ? b / blocks : 0;
      for (std::size_t j = 0; j < columns; j++) {
        for (std::size_t l = 0; l < 4; l++) {
          const std::size_t k = 4 * (j * outputs + o) + l;
          if (k < bins) counts[row * bins + k] += read[(b * columns + j) * 4 + l];
        }
      }
    }
  }
}

void Scatter::add(Array& out, Array& index, Array& values) {
  Context& context = out.liveContext();
  index.liveContext();
  values.liveContext();
  GlState& gl = context.gl();
  if (out.format().element != Element::FLOAT32 || out.shape().size() < 2) {
    throw Error(ErrorKind::MISUSE,
                "a scatter-add adds into a float32 array (H, W) or (H, W, C), "
                "not " +
                    std::string(elementName(out.format().element)) + " " + shapeText(out.shape()));
  }
  if (index.format().element != Element::FLOAT32 || channelsOf(index) != 1) {
    throw Error(ErrorKind::MISUSE, "a scatter-add's index is a float32 array of one channel, not " +
                                       std::string(elementName(index.format().element)) + " " +
                                       shapeText(index.shape()));
  }
  if (values.format().element == Element::UINT8 || channelsOf(values) != channelsOf(out) ||
      values.grid().width != index.grid().width || values.grid().height != index.grid().height ||
      values.shape().size() < 2) {
    throw Error(ErrorKind::MISUSE,
                "a scatter-add's values are a float array of the index's grid with the output's " +
                    std::to_string(channelsOf(out)) + " channels; index " +
                    shapeText(index.shape()) + ", values " +
                    std::string(elementName(values.format().element)) + " " +
                    shapeText(values.shape()));
  }
  requireAddedPoints(gl);
  Program& p = program(ADD);
  const GlEntries& e = gl.entries;
  out.Framebuffer::bind();
  e.useProgram(p.handle());
  values.Texture::bind(0);
  index.Texture::bind(1);
  e.uniform1i(p.uniform("source"), 0);
  e.uniform1i(p.uniform("index"), 1);
  e.uniform1i(p.uniform("sourceWidth"), index.grid().width);
  e.uniform2f(p.uniform("targetSize"), float(out.grid().width), float(out.grid().height));
  const int channels = channelsOf(out);
  const bool mask[4] = {true, channels > 1, channels > 2, channels > 3};
  drawAddedPoints(gl, index.grid().width * index.grid().height, mask);
}

}  // namespace gpgpu
