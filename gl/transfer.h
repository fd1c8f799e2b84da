#pragma once

#include <cstddef>
#include <limits>

#include "../rules/dialect.h"
#include "../rules/format.h"
#include "../rules/grid.h"
#include "texture.h"

namespace gpgpu {

class ReadBands;

// Moving an array's own values between the host and its texel grid, where
// a one-dimensional array's last texel and row are padding. Every front end
// goes through these, so padding is zeros on the way up and never comes
// back down. Host values are the grid's channels of `element`, packed
// (float16 as binary16 bits, uint8 as bytes).

// The grid's values from `data` (grid.values of them, in texel order), with
// zeros after them to the end of the grid, into `texture` (grid-sized, of
// the grid's channels and `element`).
void uploadValues(Texture& texture, const TexelGrid& grid, Element element, const void* data);

// `count` of the grid's own values from value `first` (a whole texel: a
// multiple of the grid's channels) into `out`, read through `framebuffer`,
// whose target holds the grid; a count that reaches past the grid's values
// is cut there. Throws Error (MISUSE) for a `first` inside a texel or past
// the values.
// With `bands` (gl/bands.h), the whole rows are read through them, and
// here where they fail.
void downloadValues(Framebuffer& framebuffer, const TexelGrid& grid, Element element, void* out,
                    std::size_t first = 0,
                    std::size_t count = std::numeric_limits<std::size_t>::max(),
                    ReadBands* bands = nullptr);

// How many values downloadValues moves for `first` and `count`: `count`,
// cut at the end of the grid's values. Throws what it refuses for `first`.
std::size_t valuesToRead(const TexelGrid& grid, std::size_t first, std::size_t count);

// A width x height block of texels from texel (x, y), bottom row first,
// into `out` as `channels` values of `element` a texel, packed, read
// through `framebuffer` (a target of at least those channels). A block not
// inside the target, or a null `out` for one that is not empty, is refused
// as Framebuffer::read refuses it; `out` is trusted to hold the block.
void readTexels(Framebuffer& framebuffer, int x, int y, int width, int height, int channels,
                Element element, void* out);

// The same block, packed into `out`, from the read framebuffer bound in the
// calling thread's current context, of `api`; unchecked.
void readBoundTexels(GlApi api, int x, int y, int width, int height, int channels, Element element,
                     void* out);

#ifdef __EMSCRIPTEN__
// The browser's read of such a block (gl/webgl.cpp): straight in the grid's
// channels where the WebGL context reads its target so. False where it
// does not, and the block is read as on any OpenGL ES.
bool readWebTexels(int x, int y, int width, int height, int channels, Element element, void* out);
#endif

// Sets the padding of the grid in the framebuffer's target to zeros; does
// nothing for a grid without padding.
void clearPadding(Framebuffer& framebuffer, const TexelGrid& grid);

}  // namespace gpgpu
