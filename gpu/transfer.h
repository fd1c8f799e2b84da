#pragma once

#include <cstddef>
#include <limits>

#include "grid.h"
#include "texture.h"

namespace gpgpu {

// Moving an array's own floats between the host and its texel grid, where
// a one-dimensional array's last texel and row are padding. Every front end
// goes through these, so padding is zeros on the way up and never comes
// back down.

// The grid's floats from `data` (grid.floats of them, in texel order), with
// zeros after them to the end of the grid, into `texture` (grid-sized).
void uploadFloats(Texture& texture, const TexelGrid& grid, const float* data);

// `count` of the grid's own floats from float `first` (a multiple of 4: a
// whole texel) into `out`, read through `framebuffer`, whose target holds
// the grid; a count that reaches past the grid's floats is cut there.
// Throws Error (MISUSE) for a `first` inside a texel or past the floats.
void downloadFloats(Framebuffer& framebuffer, const TexelGrid& grid, float* out,
                    std::size_t first = 0,
                    std::size_t count = std::numeric_limits<std::size_t>::max());

// Sets the padding of the grid in the framebuffer's target to zeros; does
// nothing for a grid without padding.
void clearPadding(Framebuffer& framebuffer, const TexelGrid& grid);

}  // namespace gpgpu
