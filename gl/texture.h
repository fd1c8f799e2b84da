#pragma once

// GL types are all this header needs, so a program that included gl.h first
// (which GLEW refuses to follow) keeps its own.
#if !defined(__gl_h_) && !defined(__GL_H__) && !defined(__glew_h__)
#include <GL/glew.h>
#endif

#include "../rules/error.h"
#include "../rules/host.h"

namespace gpgpu {
class GlState;

// Whether a texture gets mip levels. Nearest filtering never samples them;
// NO_MIPMAPS saves a third of the memory and, on llvmpipe, the time to make
// them (tens of ms for a large array, and the first time in a process).
enum MipLevels { WITH_MIPMAPS, NO_MIPMAPS };

// A 2D RGBA float texture: four floats a texel, rows of `width` texels, row 0
// at GL's bottom. Owns its GL name, in the GL context it was made on, whose
// entry points its calls go through. The constructors without a context
// take the process's living one (gpgpu::livingGl).
class Texture {
 public:
  GLuint id = 0;
  int width;
  int height;
  GLenum internalFormat;  // as last given to upload

  // `data` holds 4 * width * height floats, or is null for undefined
  // contents. The pointer forms here trust the caller to give that many;
  // the HostIn forms refuse fewer (Error, MISUSE) before reading any.
  Texture(int width, int height, const float* data, GLenum internalFormat,
          MipLevels levels = WITH_MIPMAPS);
  Texture(int width, int height, HostIn data, GLenum internalFormat,
          MipLevels levels = WITH_MIPMAPS);
  Texture(GlState& gl, int width, int height, const float* data, GLenum internalFormat,
          MipLevels levels = WITH_MIPMAPS);
  // Takes over `id`, a texture of that size and format made before (kept
  // storage, window/storage_pool.h); its edges become clamped again.
  Texture(int width, int height, GLenum internalFormat, GLuint id);
  Texture(GlState& gl, int width, int height, GLenum internalFormat, GLuint id);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  // Moves hand over the GL name; the moved-from texture holds 0.
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;

  // Binds this texture on `unit` and leaves that unit active.
  void bind(int unit);
  void upload(const float* data, GLenum internalFormat);
  void upload(HostIn data, GLenum internalFormat);
  // Replaces the contents of level 0 in the storage the texture already has.
  void update(const float* data);
  void update(HostIn data);
  void setWrap(GLenum mode);
  void setFilter(GLenum mode);
  // Draws the texture over the current viewport with whatever program is in use.
  void draw();

  // The GL context the texture was made on (a public member, as the id is:
  // the class stays standard-layout).
  GlState* glState;
  GlState& gl() const { return *glState; }
};

// A framebuffer object whose colour attachment 0 is `target` (not owned),
// in the GL context it was made on: the target's, or the process's living
// one for a framebuffer made with no target and no context.
class Framebuffer {
 public:
  GLuint id = 0;
  Texture* target = nullptr;

  explicit Framebuffer(Texture* target);
  Framebuffer(GlState& gl, Texture* target);
  // Takes over `id`, a framebuffer already aimed at `target`.
  Framebuffer(Texture* target, GLuint id);
  Framebuffer(GlState& gl, Texture* target, GLuint id);
  ~Framebuffer();
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;
  // Moves hand over the GL name and the target; the moved-from one holds 0.
  Framebuffer(Framebuffer&& other) noexcept;
  Framebuffer& operator=(Framebuffer&& other) noexcept;

  void attach(Texture* target);
  // Makes this the render target; sizes the viewport to the target, if any.
  void bind();
  // Copies a width x height block starting at texel (x, y) into `dest`,
  // four floats a texel whatever the target's format, bottom row first. A
  // block that is not inside the target is refused (gpgpu::Error), never
  // read. The pointer form trusts the caller for room for 4 * width *
  // height floats; the HostOut form refuses less (Error, MISUSE) before
  // writing any. (Array's own read gives its own channels a texel.)
  void read(float* dest, int width, int height, int x, int y);
  void read(HostOut dest, int width, int height, int x, int y);
  // Throws what read refuses for the block, into `dest` (null: no buffer),
  // and does nothing else.
  void checkBlock(const void* dest, int width, int height, int x, int y) const;

  // The GL context the framebuffer was made on.
  GlState* glState;
  GlState& gl() const { return *glState; }
};

// One textured quad over the whole of clip space, drawn in `gl` (the
// process's living context without one).
void drawFullQuad(GlState& gl);
void drawFullQuad();

}  // namespace gpgpu
