#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if !defined(__gl_h_) && !defined(__GL_H__) && !defined(__glew_h__)
#include <GL/glew.h>
#endif

namespace gpgpu {

// The element type of an array: 32-bit float, 16-bit float (half the
// memory and bandwidth; about three decimal digits), or an 8-bit unsigned
// integer that kernels see normalised: sampled as value / 255, and stored
// from a kernel's v as round(clamp(v, 0, 1) * 255).
enum class Element { FLOAT32, FLOAT16, UINT8 };

// "float32", "float16", "uint8" (NumPy's names).
const char* elementName(Element element);
std::vector<std::string> elementNames();
// The element of that name; throws Error (MISUSE) for any other.
Element elementNamed(const std::string& name);
// Bytes an element takes on the host (float16 as IEEE binary16 bits).
std::size_t elementBytes(Element element);

// An array format: 1 to 4 channels (R, RG, RGB, RGBA) of one element type.
// A kernel reads every format through texture2D as a vec4, the channels a
// format lacks as GL gives them (0 for green and blue, 1 for alpha); an
// output keeps the channels its format has and drops the rest.
struct Format {
  int channels = 4;
  Element element = Element::FLOAT32;

  bool operator==(const Format& other) const {
    return channels == other.channels && element == other.element;
  }
  bool operator!=(const Format& other) const { return !(*this == other); }
};

// The default, and the only format chosen without asking: four float32
// channels (GL_RGBA32F).
constexpr Format FLOAT32_RGBA{4, Element::FLOAT32};

// "RGBA float32", "R uint8" and so on.
std::string formatText(Format format);

// GL's sized internal format for the format (GL_R32F ... GL_RGBA8).
GLenum internalFormatOf(Format format);
// The format of a GL internal format in the table; throws Error (MISUSE)
// naming any other, such as the unsized GL_RGBA, which would store 8 bits a
// channel without saying so.
Format formatOfInternal(GLenum internalFormat);
// The internal format an array of `format` is stored in on `api`: its own,
// but RGBA for three float channels on OpenGL ES, which renders into
// neither GL_RGB32F nor GL_RGB16F.
GLenum storageFormatOf(Format format, bool gles);

// The format of a GL internal format in the table, or null.
const Format* findFormat(GLenum internalFormat);
// The GL name of an internal format ("GL_RGBA32F"), or its number in hex.
std::string internalFormatName(GLenum internalFormat);

// The pixel format and type of host data in the format (GL_RED ...
// GL_RGBA; GL_FLOAT, GL_HALF_FLOAT, GL_UNSIGNED_BYTE).
GLenum pixelFormatOf(int channels);
GLenum pixelTypeOf(Element element);

// `texels` texels of RGBA float32 (as the first arrays' data came) packed
// into the format's channels and element, as GL converts them.
std::vector<unsigned char> packRgbaFloats(const float* rgba, std::size_t texels, Format format);

// IEEE binary16 from and to float32, rounding to nearest even, as NumPy's
// astype does.
std::uint16_t halfFromFloat(float value);
float floatFromHalf(std::uint16_t half);

}  // namespace gpgpu
