#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "../gl/context.h"
#include "../gl/texture.h"
#include "../rules/format.h"
#include "../rules/grid.h"
#include "../rules/host.h"

namespace gpgpu {

class Array;

// What a kernel reads past an input's edge: the edge texel (clamped), the
// opposite side (periodic), the mirror image with the edge texel repeated
// (as NumPy's pad mode "symmetric"), or zeros.
enum class Edge { CLAMP, WRAP, MIRROR, ZERO };

// "clamp", "wrap", "mirror", "zero".
const char* edgeName(Edge edge);
// Every mode's name, in the order above.
std::vector<std::string> edgeNames();
// The edge of that name; throws Error (MISUSE) for any other.
Edge edgeNamed(const std::string& name);

// Opens the headless GL context (or the window) on construction and knows
// every array made in it, in construction order. A process has one GL
// context at a time: the first Context makes it and later ones share it (a
// WINDOW context after a HEADLESS one is refused; a WINDOW context needs the
// original API's layer, classic/, which opens the window). A headless GL
// context is destroyed with the last Context (or Kernel) that uses it, so a
// process can make one again later.
class Context {
 public:
  std::vector<Array*> arrays;  // not owned

  // Throws Error when no GL context can be had.
  explicit Context(ContextKind kind = HEADLESS);
  // A headless context on the EGL device `device` (an index or
  // "surfaceless"), in place of GPGPU_EGL_DEVICE's choice.
  Context(ContextKind kind, const std::string& device);
  // A headless context of `api` (GPGPU_GL_API's choice otherwise): desktop
  // OpenGL's compatibility or core profile, or OpenGL ES 3. Throws Error
  // (MISSING_FEATURE) naming the API when this machine cannot give it, and
  // (MISUSE) when the process's living context is of another API.
  Context(ContextKind kind, const std::string& device, GlApi api);
  // Another list of arrays on the same GL context (for the toolkit's own
  // scratch arrays, which no kernel of the first context should declare).
  explicit Context(std::shared_ptr<GlState> gl);
  // Arrays still alive are detached: their GL objects are deleted now, and
  // any later use of one throws.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Waits until the GL context has done all the work queued so far (every
  // pass, upload and copy): a call returns once its work is queued, so a
  // clock read after finish() counts the work and not only its queuing.
  void finish();

  void add(Array* array);
  // The array of that name, or null. Names are not checked for uniqueness:
  // the first one wins.
  Array* find(const std::string& name) const;

  GlState& gl() const { return *gl_; }
  const std::shared_ptr<GlState>& glShared() const { return gl_; }

 private:
  std::shared_ptr<GlState> gl_;
};

// A named array on the GPU: a texture, and a framebuffer aimed at it so
// kernels can render into it. `name` is the GLSL identifier of its sampler;
// an empty one means the caller gave none (Python's arrays): no kernel
// finds it by name, and a sentence tells it by its shape and element.
// Its format (gpu/format.h) is RGBA float32 unless chosen otherwise. It
// moves (keeping its place in the context's list) and never copies.
class Array : public Texture, public Framebuffer {
 public:
  Context* context;  // not owned; null once moved from or detached
  std::string name;

  // Every constructor, write and read that takes host memory comes in two
  // forms. The pointer forms trust the caller: the memory holds (or has
  // room for) what the call moves, or the call reads or writes past it. The
  // forms of HostIn and HostOut (gpu/host.h: a std::vector,
  // or `{pointer, count}`) refuse memory too short, or typed as another
  // element, with Error (MISUSE) before touching any.

  // `data` holds four floats a texel (RGBA, converted to the format), or is
  // null. The internal format is one of the table's (GL_RGBA32F, GL_R32F ...
  // GL_RGBA8); any other is refused (Error, MISUSE) before GL sees it.
  // Throws Error when GL cannot make the array (no float textures,
  // no one- or two-channel textures, out of memory, a size it refuses, a
  // framebuffer it cannot render to); nothing is then left in the context
  // or in GL.
  Array(Context* context, std::string name, int width, int height, const float* data,
        GLenum internalFormat, MipLevels levels = WITH_MIPMAPS);
  Array(Context* context, std::string name, int width, int height, HostIn data,
        GLenum internalFormat, MipLevels levels = WITH_MIPMAPS);
  // An array of `shape` as the texel grid holds it (gpu/grid.h), of
  // `element`, without mip levels; `data` holds the shape's own values in
  // order, packed (gpu/transfer.h), or is null: zeros. The padding of a
  // one-dimensional grid starts as zeros. Throws Error (MISUSE) for a shape
  // the grid refuses.
  Array(Context* context, std::string name, const std::vector<std::size_t>& shape, Element element,
        const void* data = nullptr);
  Array(Context* context, std::string name, const std::vector<std::size_t>& shape, Element element,
        HostIn data);
  // The same of float32.
  Array(Context* context, std::string name, const std::vector<std::size_t>& shape,
        const float* data = nullptr);
  Array(Context* context, std::string name, const std::vector<std::size_t>& shape, HostIn data);
  // An array a pass is about to write whole (Kernel::writesEveryTexel): its
  // storage is not cleared first, which for a large array on a software
  // renderer costs about as much as the pass's own writes.
  struct Uncleared {};
  Array(Context* context, std::string name, const std::vector<std::size_t>& shape, Element element,
        Uncleared);
  // Leaves the context's list; the other arrays keep their order. An array
  // made from a shape gives its storage to the GL context's pool (see
  // window/storage_pool.h), where the next array of its size and format
  // takes it: made without data, that one still starts as zeros.
  ~Array();
  Array(Array&& other) noexcept;
  Array& operator=(Array&& other) noexcept;

  // The shape it was made with ((H, W, C) from a width, height and internal
  // format of C channels), its format, and the grid that holds it; the
  // values past grid().values are padding, which every pass of a kernel
  // leaves as zeros.
  const std::vector<std::size_t>& shape() const { return shape_; }
  Format format() const { return format_; }
  const TexelGrid& grid() const { return grid_; }
  bool padded() const { return grid_.padding() != 0; }
  // Whether the texture holds an alpha the format lacks: OpenGL ES renders
  // into no three-channel float format, so such an array is stored as RGBA
  // with alpha 1, which passes leave alone.
  bool extraAlpha() const { return Texture::internalFormat != internalFormatOf(format_); }
  // The array's own values (grid().values of its element, in texel order)
  // from the host, padding as zeros; and `count` of them from value `first`
  // (a whole texel) into `out` (gpu/transfer.h), a count past the values
  // cut there. A write of a large array that a pass used since its last
  // write may go into kept storage of the context's pool (its texture and
  // framebuffer names change, its edges and filters stay); a large read
  // may go in bands through helper contexts (gl/bands.h).
  void writeValues(const void* data);
  void writeValues(HostIn data);
  void readValues(void* out, std::size_t first = 0, std::size_t count = std::size_t(-1));
  void readValues(HostOut out, std::size_t first = 0, std::size_t count = std::size_t(-1));
  // The same for a float32 array; Error (MISUSE) for another element.
  void writeFloats(const float* data);
  void writeFloats(HostIn data);
  void readFloats(float* out, std::size_t first = 0, std::size_t count = std::size_t(-1));
  void readFloats(HostOut out, std::size_t first = 0, std::size_t count = std::size_t(-1));
  // A width x height block of texels from texel (x, y), bottom row first,
  // as the array's own channels a texel (shape()'s C: one for (H, W), four
  // for a one-dimensional array, whose padding reads as zeros), in place of
  // Framebuffer::read's four: room for width * height * C floats. A block
  // not inside the array is refused. A float16 or uint8 array reads as
  // floats as a kernel sees them (a byte k as k / 255); readValues gives its
  // own values.
  void read(float* dest, int width, int height, int x, int y);
  void read(HostOut dest, int width, int height, int x, int y);

  // How kernels read past the array's edges; CLAMP when made.
  Edge edge() const { return edge_; }
  void setEdge(Edge edge);

  // The context, or an Error when the array is detached or moved from.
  Context& liveContext() const;

  // Notes that the pass about to be drawn on the context samples or writes
  // the array (Kernel calls it): a later write of the whole array then
  // goes into kept storage no pass used since, where the pool has some.
  void notePass();

 private:
  friend void swapArrays(Array& a, Array& b);
  Array(Context* context, std::string name, const TexelGrid& grid, Element element, bool clear,
        const std::vector<std::size_t>& shape);
  Array(Context* context, std::string name, const TexelGrid& grid, Element element, bool clear,
        const std::vector<std::size_t>& shape, StoragePool::Storage taken);
  StoragePool::Key poolKey() const;
  std::size_t storageBytes() const;
  void takeUnusedStorage();
  void requireFloat32(const char* what) const;
  void requireElement(const char* what, Element given) const;
  void checkRoom(const HostOut& out, std::size_t needed, const std::string& what) const;

  Edge edge_ = Edge::CLAMP;
  Format format_;
  bool pooled_ = false;  // its storage goes back to the context's pool when dropped
  // The draw count after the last pass (or clear) that used its storage,
  // and the draw count at its last whole write (StoragePool::Storage).
  unsigned long usedBy_ = 0;
  unsigned long writtenAt_ = 0;
  std::vector<std::size_t> shape_;
  TexelGrid grid_;
};

// An array's name as a sentence puts it after a word ("the output 'x'"):
// " 'x'", or nothing for an array given no name (Python's), whose sentence
// then tells it by its role alone.
std::string nameAfter(const Array& array);

// Exchanges the GL storage (texture and framebuffer) behind two arrays of one
// context with the same size, format, floats and edges (the edge mode belongs to the
// texture, so arrays of different edges would exchange them). Names, context
// order and every kernel built for either stay as they were, so a kernel
// that samples `a` now reads what was in `b`. Any other pair is refused
// (Error).
void swapArrays(Array& a, Array& b);

// Throws what swapArrays would refuse for the pair, and does nothing else.
void checkSwappable(const Array& a, const Array& b);

}  // namespace gpgpu
