#include "lib/array.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gl/bands.h"
#include "gl/entry.h"
#include "gl/fork.h"
#include "gl/transfer.h"
#include "rules/dialect.h"
#include "rules/error.h"
#include "rules/name_table.h"
#include "rules/text.h"

namespace gpgpu {

namespace {

const char* glErrorName(GLenum error) {
  switch (error) {
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT:
      return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT:
      return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_UNSUPPORTED_EXT:
      return "GL_FRAMEBUFFER_UNSUPPORTED";
    default:
      return "an unknown GL error";
  }
}

// GL reports a failed allocation only through glGetError, and a framebuffer it
// cannot render into simply draws nothing: either way the array would read
// back as zeros with no sign of trouble. This is the one place the toolkit
// asks, right after the array's texture and framebuffer were made.
void checkArrayMade(const Array& array) {
  const gpgpu::GlState& gl = array.liveContext().gl();
  const gpgpu::Format format = array.format();
  const bool float32 = format.element == gpgpu::Element::FLOAT32;
  const bool float16 = format.element == gpgpu::Element::FLOAT16;
  if (gl.api == gpgpu::GlApi::COMPAT) {
    requireGl(gl, !(float32 || float16) || GLEW_ARB_texture_float,
              "The float-texture extension GL_ARB_texture_float");
    requireGl(gl, format.channels > 2 || GLEW_ARB_texture_rg,
              ("An array of " + std::to_string(format.channels) +
               (format.channels == 1 ? " channel" : " channels") +
               " needs the extension GL_ARB_texture_rg, which")
                  .c_str());
  } else if (float32 && !gl.floatTargets) {
    // OpenGL ES samples float textures but renders into them only with the
    // extension: without it an array would read back as zeros.
    throw Error(ErrorKind::MISSING_FEATURE,
                "OpenGL ES renders into float32 arrays only with GL_EXT_color_buffer_float, "
                "which this context lacks");
  } else if (float16 && !gl.halfTargets) {
    throw Error(ErrorKind::MISSING_FEATURE,
                "OpenGL ES renders into float16 arrays only with GL_EXT_color_buffer_half_float "
                "(or GL_EXT_color_buffer_float), which this context lacks");
  }
  char size[96];
  // The first arrays' reports stay as they were; other formats are named.
  std::string of = format == gpgpu::FLOAT32_RGBA ? "" : " of " + gpgpu::formatText(format);
  std::snprintf(size, sizeof size, "%dx%d texels%s, %.1f MiB", array.width, array.height,
                of.c_str(),
                double(format.channels * gpgpu::elementBytes(format.element)) * array.width *
                    array.height / (1 << 20));
  // An array made with no name (Python's) is told by its element and shape.
  std::string what =
      array.name.empty()
          ? "OpenGL cannot make a " + std::string(gpgpu::elementName(format.element)) +
                " array of shape " + gpgpu::shapeText(array.shape()) + " (" + size + "): "
          : "OpenGL cannot make the array '" + array.name + "' (" + size + "): ";
  GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    std::string why =
        error == GL_OUT_OF_MEMORY ? "the renderer is out of memory"
        : error == GL_INVALID_VALUE
            ? "a side is not between 1 and GL_MAX_TEXTURE_SIZE (" + std::to_string(maxSize) + ")"
            : "the format is refused";
    throw Error(ErrorKind::RESOURCE, what + why + " (" + glErrorName(error) + ")");
  }
  GLenum status = gl.entries.checkFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE_EXT) {
    throw Error(ErrorKind::RESOURCE,
                what + "its framebuffer is incomplete (" + glErrorName(status) + ")");
  }
}

}  // namespace

Context::Context(gpgpu::ContextKind kind) : gl_(gpgpu::acquireGl(kind)) {}

Context::Context(gpgpu::ContextKind kind, const std::string& device)
    : gl_(gpgpu::acquireGl(kind, device)) {}

Context::Context(gpgpu::ContextKind kind, const std::string& device, gpgpu::GlApi api)
    : gl_(gpgpu::acquireGl(kind, device, api)) {}

Context::Context(std::shared_ptr<gpgpu::GlState> gl) : gl_(std::move(gl)) {}

Context::~Context() {
  // GL is still current here (gl_ goes after this body): the detached
  // arrays' objects are deleted while that is safe, and their destructors
  // then find nothing to delete.
  for (Array* array : arrays) {
    if (!gpgpu::glInherited()) {
      gl().entries.deleteFramebuffers(1, &array->Framebuffer::id);
      glDeleteTextures(1, &array->Texture::id);
      if (array->Texture::id) gl().liveTextures--;
    }
    array->Framebuffer::id = 0;
    array->Texture::id = 0;
    array->context = nullptr;
  }
}

void Context::finish() {
  gl().checkThread();
  gl().entries.finish();
}

void Context::add(Array* array) { arrays.push_back(array); }

Array* Context::find(const std::string& name) const {
  for (Array* array : arrays) {
    if (array->name == name) return array;
  }
  return nullptr;
}

namespace {
Context* needContext(Context* context) {
  if (!context) throw Error(ErrorKind::MISUSE, "an array needs a context, not null");
  return context;
}
}  // namespace

namespace {
// Checked before the texture is made, so a refused format reaches no GL call.
GLenum formatChecked(Context* context, GLenum internalFormat) {
  needContext(context);
  return gpgpu::storageFormatOf(gpgpu::formatOfInternal(internalFormat),
                                context->gl().api == gpgpu::GlApi::GLES);
}
}  // namespace

Array::Array(Context* context, std::string name, int width, int height, const float* data,
             GLenum internalFormat, gpgpu::MipLevels levels)
    : Texture(needContext(context)->gl(), width, height, data,
              formatChecked(context, internalFormat), levels),
      Framebuffer(context->gl(), this),
      context(context),
      name(std::move(name)),
      format_(gpgpu::formatOfInternal(internalFormat)) {
  const std::size_t channels = std::size_t(format_.channels);
  const std::size_t w = std::size_t(std::max(width, 0)), h = std::size_t(std::max(height, 0));
  shape_ = {h, w, channels};
  grid_ = {width, height, channels * w * h, format_.channels};
  checkArrayMade(*this);
  // Storage GL makes without data holds whatever the renderer's memory held:
  // an array made empty starts as zeros, so a kernel that leaves texels
  // unwritten (discard) gives zeros there and never old memory.
  if (!data) {
    glClearColor(0, 0, 0, extraAlpha() ? 1.0f : 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  } else if (extraAlpha()) {
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  context->add(this);
}

namespace {
// "floats" (the word the float forms' sentences use), "float16 values"...
std::string valuesOf(gpgpu::Element element) {
  return element == gpgpu::Element::FLOAT32 ? std::string("floats")
                                            : std::string(gpgpu::elementName(element)) + " values";
}

// Host memory for `needed` values of `element` to make or write the array
// `name`, whose size is `size` ("shape (2, 2)", "2x1 texels"): refused
// before anything reads it when it is too short, null or of another element.
void checkHostIn(const char* verb, const std::string& name, gpgpu::Element element,
                 const std::string& size, std::size_t needed, const gpgpu::HostIn& data,
                 const char* units = "values") {
  const std::string array = std::string(gpgpu::elementName(element)) + " array '" + name + "'";
  if (data.typed && data.element != element) {
    throw Error(ErrorKind::MISUSE, std::string("cannot ") + verb + " the " + array + " from " +
                                       valuesOf(data.element) + ": its values are " +
                                       gpgpu::elementName(element));
  }
  const std::string from = std::string("cannot ") + verb + " the array '" + name + "' of " + size;
  if (data.count < needed) {
    throw Error(ErrorKind::MISUSE, from + " from " + std::to_string(data.count) + " " + units +
                                       ": it takes " + std::to_string(needed));
  }
  if (!data.data) throw Error(ErrorKind::MISUSE, from + " from no memory (null)");
}

// The name of an array about to be made from `data`, once the memory is
// checked: it is the one argument that reads the name, so the check comes
// before the texture is made whatever order the arguments go in.
std::string checkedName(Context* context, std::string name, int width, int height,
                        const gpgpu::HostIn& data) {
  needContext(context);
  const std::size_t needed = 4 * std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + " texels";
  // Floats, whatever the format: GL converts them into it.
  if (data.typed && data.element != gpgpu::Element::FLOAT32) {
    throw Error(ErrorKind::MISUSE, "cannot make the array '" + name + "' of " + size + " from " +
                                       valuesOf(data.element) + ": it takes floats, four a texel");
  }
  checkHostIn("make", name, gpgpu::Element::FLOAT32, size + " (four floats a texel)", needed, data,
              "floats");
  return name;
}

std::string checkedName(Context* context, std::string name, const std::vector<std::size_t>& shape,
                        gpgpu::Element element, const gpgpu::HostIn& data) {
  needContext(context);
  checkHostIn("make", name, element, "shape " + gpgpu::shapeText(shape),
              gpgpu::texelGrid(shape).values, data);
  return name;
}

// The grid of a shape, checked before any GL object is made.
gpgpu::TexelGrid gridChecked(Context* context, const std::vector<std::size_t>& shape) {
  needContext(context);
  return gpgpu::texelGrid(shape);
}
}  // namespace

Array::Array(Context* context, std::string name, const std::vector<std::size_t>& shape,
             gpgpu::Element element, const void* data)
    : Array(context, std::move(name), gridChecked(context, shape), element, data == nullptr,
            shape) {
  if (data) writeValues(data);
}

Array::Array(Context* context, std::string name, const std::vector<std::size_t>& shape,
             const float* data)
    : Array(context, std::move(name), shape, gpgpu::Element::FLOAT32, data) {}

Array::Array(Context* context, std::string name, int width, int height, gpgpu::HostIn data,
             GLenum internalFormat, gpgpu::MipLevels levels)
    : Array(context, checkedName(context, std::move(name), width, height, data), width, height,
            static_cast<const float*>(data.data), internalFormat, levels) {}

Array::Array(Context* context, std::string name, const std::vector<std::size_t>& shape,
             gpgpu::Element element, gpgpu::HostIn data)
    : Array(context, checkedName(context, std::move(name), shape, element, data), shape, element,
            data.data) {}

Array::Array(Context* context, std::string name, const std::vector<std::size_t>& shape,
             gpgpu::HostIn data)
    : Array(context, std::move(name), shape, gpgpu::Element::FLOAT32, data) {}

Array::Array(Context* context, std::string name, const std::vector<std::size_t>& shape,
             gpgpu::Element element, Uncleared)
    : Array(context, std::move(name), gridChecked(context, shape), element, false, shape) {}

namespace {
GLenum storageOf(const Context* context, const gpgpu::TexelGrid& grid, gpgpu::Element element) {
  return gpgpu::storageFormatOf({grid.channels, element}, context->gl().api == gpgpu::GlApi::GLES);
}
}  // namespace

Array::Array(Context* context, std::string name, const gpgpu::TexelGrid& grid,
             gpgpu::Element element, bool clear, const std::vector<std::size_t>& shape)
    : Array(context, std::move(name), grid, element, clear, shape,
            context->gl().pool.take({grid.width, grid.height, storageOf(context, grid, element)})) {
}

Array::Array(Context* context, std::string name, const gpgpu::TexelGrid& grid,
             gpgpu::Element element, bool clear, const std::vector<std::size_t>& shape,
             gpgpu::StoragePool::Storage taken)
    : Texture(taken.texture ? Texture(context->gl(), grid.width, grid.height,
                                      storageOf(context, grid, element), taken.texture)
                            : Texture(context->gl(), grid.width, grid.height, nullptr,
                                      storageOf(context, grid, element), gpgpu::NO_MIPMAPS)),
      Framebuffer(taken.texture ? Framebuffer(context->gl(), this, taken.framebuffer)
                                : Framebuffer(context->gl(), this)),
      context(context),
      name(std::move(name)),
      format_{grid.channels, element},
      pooled_(true),
      usedBy_(taken.usedBy),
      shape_(shape),
      grid_(grid) {
  target = this;
  if (!taken.texture) checkArrayMade(*this);
  // Fresh storage holds whatever the renderer's memory held, and kept
  // storage the last array's values: an array made without data starts as
  // zeros either way (an array given data is written whole).
  // An RGB array stored as RGBA needs its alpha of 1, which passes keep.
  if (clear || extraAlpha()) {
    Framebuffer::bind();
    glClearColor(0, 0, 0, extraAlpha() ? 1.0f : 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // A queued clear holds the storage as a pass does.
    usedBy_ = context->gl().draws + 1;
  }
  context->add(this);
}

gpgpu::StoragePool::Key Array::poolKey() const {
  return {width, height, unsigned(Texture::internalFormat)};
}

std::size_t Array::storageBytes() const {
  const gpgpu::Format* stored = gpgpu::findFormat(Texture::internalFormat);
  return stored
             ? std::size_t(width) * height * stored->channels * gpgpu::elementBytes(stored->element)
             : 0;
}

void Array::notePass() { usedBy_ = liveContext().gl().draws + 1; }

namespace {
// A whole write of at least this many bytes into storage that a pass used
// since the last write goes into kept storage of its key instead; smaller
// arrays are written as fast either way.
constexpr std::size_t UNUSED_WRITE_BYTES = std::size_t(1) << 20;
}  // namespace

// llvmpipe writes into storage that a recent pass sampled or wrote at about
// half the speed of storage no pass touched since: the array's storage is
// exchanged for kept storage of its key that no pass used since this one's
// last use, and goes to the pool in its place.
void Array::takeUnusedStorage() {
  gpgpu::GlState& gl = context->gl();
  const std::size_t bytes = storageBytes();
  if (!gl.transfers.freshWrites || !pooled_ || usedBy_ <= writtenAt_ ||
      bytes < UNUSED_WRITE_BYTES || gpgpu::glInherited()) {
    return;
  }
  const gpgpu::StoragePool::Key key = poolKey();
  gpgpu::StoragePool::Storage unused = gl.pool.takeUnusedSince(key, usedBy_);
  if (!unused.texture) return;
  if (!gl.pool.give(key, {Texture::id, Framebuffer::id, usedBy_}, bytes)) {
    gl.pool.give(key, unused, bytes);  // the room it left
    return;
  }
  // The sampling state belongs to the texture: the new one gets the old one's.
  GLint minFilter = GL_NEAREST, magFilter = GL_NEAREST;
  Texture::bind(0);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
  Texture::id = unused.texture;
  Framebuffer::id = unused.framebuffer;
  usedBy_ = unused.usedBy;
  setEdge(edge_);  // binds it
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
}

void Array::writeValues(const void* data) {
  liveContext();
  takeUnusedStorage();
  writtenAt_ = context->gl().draws;
  if (!extraAlpha()) {
    gpgpu::uploadValues(*this, grid_, format_.element, data);
    return;
  }
  // Three channels into RGBA storage: alpha 1, as GL gives a missing alpha.
  const std::size_t bytes = gpgpu::elementBytes(format_.element), texels = grid_.values / 3;
  std::vector<unsigned char> rgba(texels * 4 * bytes);
  const auto* from = static_cast<const unsigned char*>(data);
  const float oneFloat = 1.0f;
  const std::uint16_t oneHalf = 0x3c00;
  for (std::size_t t = 0; t < texels; t++) {
    std::memcpy(&rgba[t * 4 * bytes], from + t * 3 * bytes, 3 * bytes);
    std::memcpy(&rgba[(t * 4 + 3) * bytes],
                bytes == 4 ? static_cast<const void*>(&oneFloat) : &oneHalf, bytes);
  }
  gpgpu::TexelGrid stored = grid_;
  stored.channels = 4;
  stored.values = texels * 4;
  gpgpu::uploadValues(*this, stored, format_.element, rgba.data());
}

namespace {
// A read-back of at least this many bytes goes through the context's
// helpers in bands, where it has them: below it, handing the bands over
// costs more than the helpers save.
constexpr std::size_t BANDED_READ_BYTES = std::size_t(4) << 20;
}  // namespace

void Array::readValues(void* out, std::size_t first, std::size_t count) {
  liveContext();
  const std::size_t bytes =
      gpgpu::valuesToRead(grid_, first, count) * gpgpu::elementBytes(format_.element);
  gpgpu::ReadBands* bands = bytes >= BANDED_READ_BYTES && context->gl().transfers.bandedReads
                                ? gpgpu::readBandsOf(context->gl())
                                : nullptr;
  gpgpu::downloadValues(*this, grid_, format_.element, out, first, count, bands);
}

void Array::requireElement(const char* what, gpgpu::Element given) const {
  if (format_.element != given) {
    throw Error(ErrorKind::MISUSE, std::string("cannot ") + what + " " + valuesOf(given) +
                                       " of the " + gpgpu::elementName(format_.element) +
                                       " array '" + name + "': its values are " +
                                       gpgpu::elementName(format_.element));
  }
}

void Array::requireFloat32(const char* what) const {
  requireElement(what, gpgpu::Element::FLOAT32);
}

void Array::checkRoom(const gpgpu::HostOut& out, std::size_t needed,
                      const std::string& what) const {
  if (out.typed) requireElement("read", out.element);
  const std::string reading = "cannot read " + what + " of the array '" + name + "'";
  if (out.count < needed) {
    throw Error(ErrorKind::MISUSE, reading + " into room for " + std::to_string(out.count));
  }
  if (!out.data && needed > 0) throw Error(ErrorKind::MISUSE, reading + " into no buffer (null)");
}

void Array::writeValues(gpgpu::HostIn data) {
  liveContext();
  checkHostIn("write", name, format_.element, "shape " + gpgpu::shapeText(shape_), grid_.values,
              data);
  writeValues(data.data);
}

void Array::readValues(gpgpu::HostOut out, std::size_t first, std::size_t count) {
  liveContext();
  const std::size_t needed = gpgpu::valuesToRead(grid_, first, count);
  checkRoom(out, needed, std::to_string(needed) + " values");
  readValues(out.data, first, count);
}

void Array::writeFloats(gpgpu::HostIn data) {
  requireFloat32("write");
  writeValues(data);
}

void Array::readFloats(gpgpu::HostOut out, std::size_t first, std::size_t count) {
  requireFloat32("read");
  readValues(out, first, count);
}

void Array::read(float* dest, int width, int height, int x, int y) {
  liveContext();
  // An RGB array stored as RGBA (extraAlpha) still reads three a texel.
  const int channels = grid_.channels;
  if (format_.element == gpgpu::Element::FLOAT32) {
    gpgpu::readTexels(*this, x, y, width, height, channels, format_.element, dest);
    return;
  }
  // The first arrays of float16 or uint8 read back as floats, as a kernel
  // reads them (a byte k as k / 255): read in the array's element, then
  // widened here, since OpenGL ES reads such storage only in its own type.
  const std::size_t count = std::size_t(std::max(width, 0)) * std::max(height, 0) * channels;
  if (format_.element == gpgpu::Element::FLOAT16) {
    std::vector<std::uint16_t> halves(count);
    gpgpu::readTexels(*this, x, y, width, height, channels, format_.element, halves.data());
    for (std::size_t i = 0; i < count; i++) dest[i] = gpgpu::floatFromHalf(halves[i]);
  } else {
    std::vector<std::uint8_t> bytes(count);
    gpgpu::readTexels(*this, x, y, width, height, channels, format_.element, bytes.data());
    for (std::size_t i = 0; i < count; i++) dest[i] = float(bytes[i]) / 255.0f;
  }
}

void Array::read(gpgpu::HostOut dest, int width, int height, int x, int y) {
  liveContext();
  checkBlock(dest.data, width, height, x, y);
  const std::size_t needed = std::size_t(width) * std::size_t(height) * std::size_t(grid_.channels);
  // A block read gives floats whatever the array's element (see read).
  if (dest.typed && dest.element != gpgpu::Element::FLOAT32) {
    throw Error(ErrorKind::MISUSE, "cannot read a block of the array '" + name + "' into " +
                                       gpgpu::elementName(dest.element) +
                                       " memory: a block read gives float32 values");
  }
  checkRoom(gpgpu::HostOut(dest.data, dest.count), needed,
            std::to_string(width) + "x" + std::to_string(height) + " texels (" +
                std::to_string(needed) + " floats)");
  read(static_cast<float*>(dest.data), width, height, x, y);
}

void Array::writeFloats(const float* data) {
  requireFloat32("write");
  writeValues(data);
}

void Array::readFloats(float* out, std::size_t first, std::size_t count) {
  requireFloat32("read");
  readValues(out, first, count);
}

Array::~Array() {
  if (!context) return;
  auto& list = context->arrays;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (!pooled_ || !Texture::id || !Framebuffer::id || gpgpu::glInherited()) return;
  // A destructor throws nothing: storage re-made in a format outside the
  // table (Texture::upload) is freed rather than kept.
  const std::size_t bytes = storageBytes();
  if (!bytes) return;
  if (context->gl().pool.give(poolKey(), {Texture::id, Framebuffer::id, usedBy_}, bytes)) {
    context->gl().liveTextures--;  // the pool's now
    Texture::id = 0;
    Framebuffer::id = 0;
  }
}

Array::Array(Array&& other) noexcept
    : Texture(std::move(other)),
      Framebuffer(std::move(other)),
      context(std::exchange(other.context, nullptr)),
      name(std::move(other.name)),
      edge_(other.edge_),
      format_(other.format_),
      pooled_(other.pooled_),
      usedBy_(other.usedBy_),
      writtenAt_(other.writtenAt_),
      shape_(std::move(other.shape_)),
      grid_(other.grid_) {
  target = this;
  if (context) std::replace(context->arrays.begin(), context->arrays.end(), &other, this);
}

Array& Array::operator=(Array&& other) noexcept {
  if (this == &other) return *this;
  if (context) {
    auto& list = context->arrays;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  Texture::operator=(std::move(other));
  Framebuffer::operator=(std::move(other));
  target = this;
  context = std::exchange(other.context, nullptr);
  name = std::move(other.name);
  edge_ = other.edge_;
  format_ = other.format_;
  pooled_ = other.pooled_;
  usedBy_ = other.usedBy_;
  writtenAt_ = other.writtenAt_;
  shape_ = std::move(other.shape_);
  grid_ = other.grid_;
  if (context) std::replace(context->arrays.begin(), context->arrays.end(), &other, this);
  return *this;
}

Context& Array::liveContext() const {
  if (!context) {
    throw Error(ErrorKind::MISUSE, "the array '" + name +
                                       "' has no context: it was moved from, or its context "
                                       "was destroyed before it");
  }
  return *context;
}

namespace {
constexpr NameTable<Edge, 4> EDGES{"an edge mode",
                                   {{{Edge::CLAMP, "clamp"},
                                     {Edge::WRAP, "wrap"},
                                     {Edge::MIRROR, "mirror"},
                                     {Edge::ZERO, "zero"}}}};
}  // namespace

const char* edgeName(Edge edge) { return EDGES.nameOf(edge); }
std::vector<std::string> edgeNames() { return EDGES.names(); }
Edge edgeNamed(const std::string& name) { return EDGES.named(name); }

void Array::setEdge(gpgpu::Edge edge) {
  const gpgpu::GlState& gl = liveContext().gl();
  using gpgpu::Edge;
  if (edge == Edge::ZERO && !gl.borderClamp) {
    throw Error(ErrorKind::MISSING_FEATURE,
                "zero edges need GL_CLAMP_TO_BORDER, which this OpenGL ES lacks (it is OpenGL ES "
                "3.2's, or GL_EXT_texture_border_clamp's)");
  }
  GLenum mode = edge == Edge::CLAMP    ? GL_CLAMP_TO_EDGE
                : edge == Edge::WRAP   ? GL_REPEAT
                : edge == Edge::MIRROR ? GL_MIRRORED_REPEAT
                                       : GL_CLAMP_TO_BORDER;
  setWrap(mode);
  if (edge == Edge::ZERO) {
    const GLfloat zero[4] = {0, 0, 0, 0};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, zero);
  }
  edge_ = edge;
}

std::string nameAfter(const Array& array) {
  return array.name.empty() ? "" : " '" + array.name + "'";
}

void checkSwappable(const Array& a, const Array& b) {
  auto shape = [](const Array& x) {
    return std::to_string(x.width) + "x" + std::to_string(x.height) + ", " +
           gpgpu::internalFormatName(x.internalFormat);
  };
  std::string pair = a.name.empty() || b.name.empty() ? "two arrays cannot exchange storage: "
                                                      : "the arrays '" + a.name + "' and '" +
                                                            b.name + "' cannot exchange storage: ";
  auto refuse = [&](const std::string& why) { throw Error(ErrorKind::MISUSE, pair + why); };
  if (&a == &b) refuse("they are one array");
  if (&a.liveContext() != &b.liveContext()) refuse("they belong to different contexts");
  if (a.width != b.width || a.height != b.height || a.internalFormat != b.internalFormat) {
    refuse("they differ in size or format (" + shape(a) + " against " + shape(b) + ")");
  }
  if (a.grid().values != b.grid().values) {
    refuse("they hold different numbers of values (" + std::to_string(a.grid().values) +
           " against " + std::to_string(b.grid().values) + ")");
  }
  if (a.edge() != b.edge()) {
    refuse(std::string("they differ in edges (") + gpgpu::edgeName(a.edge()) + " against " +
           gpgpu::edgeName(b.edge()) + ")");
  }
}

void swapArrays(Array& a, Array& b) {
  gpgpu::checkSwappable(a, b);
  // Each framebuffer stays attached to the texture it was made with, so the
  // two names move together and each array renders into its own texture.
  std::swap(a.Texture::id, b.Texture::id);
  std::swap(a.Framebuffer::id, b.Framebuffer::id);
  std::swap(a.usedBy_, b.usedBy_);  // what passes used, the storage's own
  std::swap(a.writtenAt_, b.writtenAt_);
}

}  // namespace gpgpu
