#include "gl/texture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gl/fork.h"
#include "rules/format.h"
#include "gl/context.h"

namespace {
// A name of 0 is a moved-from object or one whose context is gone: GL would
// take it as "no object" and act on something else.
GLuint live(GLuint id, const char* what) {
  if (id == 0) {
    throw gpgpu::Error(
        gpgpu::ErrorKind::MISUSE,
        std::string(what) + " has no GL object (it was moved from, or its context is gone)");
  }
  return id;
}

// The four floats a texel of a width x height block, from host memory
// checked to hold them all.
const float* rgbaFloats(const gpgpu::HostIn& data, int width, int height) {
  using gpgpu::Element;
  const std::size_t needed = 4 * std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  const std::string block = std::to_string(width) + "x" + std::to_string(height);
  if (data.typed && data.element != Element::FLOAT32) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISUSE, "cannot fill a " + block + " texture from " +
                                                     gpgpu::elementName(data.element) +
                                                     " values: it takes floats, four a texel");
  }
  if (data.count < needed) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISUSE,
                       "cannot fill a " + block + " texture from " + std::to_string(data.count) +
                           " floats: it takes " + std::to_string(needed) + " (four a texel)");
  }
  if (!data.data && needed > 0) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISUSE,
                       "cannot fill a " + block + " texture from no memory (null)");
  }
  return static_cast<const float*>(data.data);
}
}  // namespace

namespace gpgpu {

namespace {
// Whether the context a texture or framebuffer was made on still lives:
// one dropped before it took its objects along, and its entry points with it.
bool lives(const GlState* gl) { return !glInherited() && livingGlOrNull() == gl; }
}  // namespace

Texture::Texture(int width, int height, const float* data, GLenum internalFormat, MipLevels levels)
    : Texture(livingGl(), width, height, data, internalFormat, levels) {}

Texture::Texture(GlState& gl, int width, int height, const float* data, GLenum internalFormat,
                 MipLevels levels)
    : width(width), height(height), internalFormat(internalFormat), glState(&gl) {
  gl.settleThreads(width, height);  // an adaptive context's count
  requireGl(gl, glActiveTexture != nullptr, "OpenGL 1.3 (glActiveTexture)");
  if (gl.api == GlApi::COMPAT) {
    requireGl(gl, gl.entries.generateMipmap != nullptr,
              "The framebuffer-object extension GL_EXT_framebuffer_object (glGenerateMipmapEXT)");
  }
  // Errors left by earlier calls are not this texture's: an array made from
  // it checks glGetError afterwards.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
  if (width < 0 || height < 0) {
    throw gpgpu::Error(gpgpu::ErrorKind::MISUSE, "a texture cannot be " + std::to_string(width) +
                                                     "x" + std::to_string(height) + " texels");
  }
  glGenTextures(1, &id);
  gl.liveTextures++;
  upload(data, internalFormat);
  setWrap(GL_CLAMP_TO_EDGE);
  setFilter(GL_NEAREST);
  // OpenGL ES makes mip levels of float32 textures only where it can filter
  // them; nearest sampling never reads them anyway.
  if (levels == WITH_MIPMAPS && (gl.api != GlApi::GLES || gl.floatMipmaps)) {
    gl.entries.generateMipmap(GL_TEXTURE_2D);
  }
}

Texture::Texture(int width, int height, HostIn data, GLenum internalFormat, MipLevels levels)
    : Texture(width, height, rgbaFloats(data, width, height), internalFormat, levels) {}

Texture::Texture(int width, int height, GLenum internalFormat, GLuint id)
    : Texture(livingGl(), width, height, internalFormat, id) {}

Texture::Texture(GlState& gl, int width, int height, GLenum internalFormat, GLuint id)
    : id(id), width(width), height(height), internalFormat(internalFormat), glState(&gl) {
  if (id) gl.liveTextures++;
  setWrap(GL_CLAMP_TO_EDGE);
}

// The compiler may drop a plain store to an object that is being destroyed;
// the zeroed id is kept so a stale pointer to the object reads "no name".
static void clearName(GLuint& id) { *static_cast<volatile GLuint*>(&id) = 0; }

Texture::~Texture() {
  if (id && !glInherited()) glDeleteTextures(1, &id);
  if (id && lives(glState)) glState->liveTextures--;
  clearName(id);
}

Texture::Texture(Texture&& other) noexcept
    : id(std::exchange(other.id, 0)),
      width(other.width),
      height(other.height),
      internalFormat(other.internalFormat),
      glState(other.glState) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    if (id) glDeleteTextures(1, &id);
    if (id && lives(glState)) glState->liveTextures--;
    id = std::exchange(other.id, 0);
    width = other.width;
    height = other.height;
    internalFormat = other.internalFormat;
    glState = other.glState;
  }
  return *this;
}

void Texture::bind(int unit) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, live(id, "a texture"));
}

namespace {
// Desktop GL converts RGBA floats into any internal format; OpenGL ES takes
// only data of the format's own channels and element, so there the floats
// are packed first. float16 is packed first everywhere: Mesa's conversion
// truncates toward zero and saturates, where halfFromFloat rounds to nearest
// even as NumPy and a kernel's float16 outputs do.
const Format* packedOnHost(const GlState& gl, GLenum internalFormat) {
  const Format* format = findFormat(internalFormat);
  if (!format || *format == FLOAT32_RGBA) return nullptr;
  if (gl.api != GlApi::GLES && format->element != Element::FLOAT16) return nullptr;
  return format;
}
}  // namespace

void Texture::upload(const float* data, GLenum format) {
  internalFormat = format;
  bind(0);
  if (const Format* packed = packedOnHost(*glState, format)) {
    GLenum pixels = pixelFormatOf(packed->channels), type = pixelTypeOf(packed->element);
    glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, pixels, type, nullptr);
    if (data) update(data);
    return;
  }
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, GL_RGBA, GL_FLOAT, data);
}

void Texture::upload(HostIn data, GLenum format) {
  upload(rgbaFloats(data, width, height), format);
}

void Texture::update(HostIn data) { update(rgbaFloats(data, width, height)); }

void Texture::update(const float* data) {
  bind(0);
  if (const Format* packed = packedOnHost(*glState, internalFormat)) {
    std::vector<unsigned char> values = packRgbaFloats(data, std::size_t(width) * height, *packed);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, pixelFormatOf(packed->channels),
                    pixelTypeOf(packed->element), values.data());
    return;
  }
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_FLOAT, data);
}

void Texture::setWrap(GLenum mode) {
  bind(0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
}

void Texture::setFilter(GLenum mode) {
  bind(0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
}

void Texture::draw() {
  bind(0);
  glEnable(GL_TEXTURE_2D);
  drawFullQuad(*glState);
}

namespace {
GlState& contextOf(Texture* target) { return target ? target->gl() : livingGl(); }
}  // namespace

Framebuffer::Framebuffer(Texture* target, GLuint id) : Framebuffer(contextOf(target), target, id) {}

Framebuffer::Framebuffer(GlState& gl, Texture* target, GLuint id)
    : id(id), target(target), glState(&gl) {}

Framebuffer::Framebuffer(Texture* target) : Framebuffer(contextOf(target), target) {}

Framebuffer::Framebuffer(GlState& gl, Texture* target) : glState(&gl) {
  if (!target) gl.closeThreads();  // it would not outlive a GL context made again
  const GlEntries& e = gl.entries;
  if (gl.api == GlApi::COMPAT) {
    requireGl(gl,
              e.genFramebuffers && e.bindFramebuffer && e.framebufferTexture2D &&
                  e.deleteFramebuffers && e.checkFramebufferStatus,
              "The framebuffer-object extension GL_EXT_framebuffer_object");
  }
  e.genFramebuffers(1, &id);
  attach(target);
}

Framebuffer::~Framebuffer() {
  if (id && lives(glState)) glState->entries.deleteFramebuffers(1, &id);
  clearName(id);
}

Framebuffer::Framebuffer(Framebuffer&& other) noexcept
    : id(std::exchange(other.id, 0)),
      target(std::exchange(other.target, nullptr)),
      glState(other.glState) {}

Framebuffer& Framebuffer::operator=(Framebuffer&& other) noexcept {
  if (this != &other) {
    if (id && lives(glState)) glState->entries.deleteFramebuffers(1, &id);
    id = std::exchange(other.id, 0);
    target = std::exchange(other.target, nullptr);
    glState = other.glState;
  }
  return *this;
}

void Framebuffer::attach(Texture* t) {
  target = t;
  if (!target) return;
  glState->entries.bindFramebufferObject(id);
  glState->entries.attachTexture(GL_COLOR_ATTACHMENT0, target->id);
}

void Framebuffer::bind() {
  glState->entries.bindFramebufferObject(live(id, "a framebuffer"));
  if (target) glViewport(0, 0, target->width, target->height);
}

void Framebuffer::checkBlock(const void* dest, int width, int height, int x, int y) const {
  // GL clips a block that reaches outside and would write past the end of a
  // buffer sized for the whole block, or leave part of it as it was.
  bool inside = width >= 0 && height >= 0 && x >= 0 && y >= 0 &&
                (!target || (width <= target->width - x && height <= target->height - y));
  if (!inside || (!dest && width > 0 && height > 0)) {
    std::string size = target ? std::to_string(target->width) + "x" + std::to_string(target->height)
                              : std::string("?");
    throw gpgpu::Error(gpgpu::ErrorKind::MISUSE,
                       "cannot read " + std::to_string(width) + "x" + std::to_string(height) +
                           " texels at (" + std::to_string(x) + ", " + std::to_string(y) +
                           ") from an array of " + size +
                           (dest ? " texels: the block is not inside it" : " into no buffer"));
  }
}

void Framebuffer::read(float* dest, int width, int height, int x, int y) {
  checkBlock(dest, width, height, x, y);
  bind();
  glReadPixels(x, y, width, height, GL_RGBA, GL_FLOAT, dest);
}

void Framebuffer::read(HostOut dest, int width, int height, int x, int y) {
  checkBlock(dest.data, width, height, x, y);
  const std::string block = std::to_string(width) + "x" + std::to_string(height) + " texels";
  if (dest.typed && dest.element != Element::FLOAT32) {
    throw Error(ErrorKind::MISUSE, "cannot read " + block + " into " + elementName(dest.element) +
                                       " values: a framebuffer gives floats, four a texel");
  }
  const std::size_t needed = 4 * std::size_t(width) * std::size_t(height);
  if (dest.count < needed) {
    throw Error(ErrorKind::MISUSE, "cannot read " + block + " into room for " +
                                       std::to_string(dest.count) + " floats: they take " +
                                       std::to_string(needed) + " (four a texel)");
  }
  read(static_cast<float*>(dest.data), width, height, x, y);
}

namespace {
// The newer APIs draw only from buffers: the quad's four corners, made once
// per GL context and kept with it.
void drawQuadFromBuffer(GlState& state) {
  if (!state.quadArray) {
    const GLfloat corners[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
    glGenVertexArrays(1, &state.quadArray);
    glBindVertexArray(state.quadArray);
    glGenBuffers(1, &state.quadBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, state.quadBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
  }
  glBindVertexArray(state.quadArray);
  glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
}
}  // namespace

void drawFullQuad() { drawFullQuad(livingGl()); }

void drawFullQuad(GlState& gl) {
  gl.draws++;
  if (gl.api != GlApi::COMPAT) {
    drawQuadFromBuffer(gl);
    return;
  }
  const GLfloat corners[4][3] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  const GLfloat coords[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  glBegin(GL_TRIANGLE_FAN);
  for (int i = 0; i < 4; i++) {
    glTexCoord2f(coords[i][0], coords[i][1]);
    glVertex3fv(corners[i]);
  }
  glEnd();
}

}  // namespace gpgpu
