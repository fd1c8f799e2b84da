/*
 * Translates between an array's format (a channel count with an element type), GL's enums and
 * their names, and converts host floats to and from the bits a format stores. The format lookups
 * scan one constant table in either direction, so a new format needs a row there before they can
 * find it. A second table serves messages only: its entries get a name but are still refused.
 * packRgbaFloats ties the parts together, taking its stride from elementBytes and its float16 bits
 * from halfFromFloat.
 */
#include "rules/format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "rules/error.h"
#include "rules/name_table.h"
#include "rules/text.h"

namespace gpgpu {
namespace {

constexpr NameTable<Element, 3> ELEMENTS{
    "an array element type",
    {{{Element::FLOAT32, "float32"}, {Element::FLOAT16, "float16"}, {Element::UINT8, "uint8"}}}};

// In TABLE each format and each internal occurs once, so it can be searched by either. UNSIZED
// repeats formats and is searched by internal only.
struct Entry {
  Format format;
  GLenum internal;
  const char* name;
};

// Every format an array can have. Nothing outside it is ever made: an
// unsized or other sized format would let GL choose the bits.
const Entry TABLE[] = {
    {{1, Element::FLOAT32}, GL_R32F, "GL_R32F"},
    {{2, Element::FLOAT32}, GL_RG32F, "GL_RG32F"},
    {{3, Element::FLOAT32}, GL_RGB32F, "GL_RGB32F"},
    {{4, Element::FLOAT32}, GL_RGBA32F, "GL_RGBA32F"},
    {{1, Element::FLOAT16}, GL_R16F, "GL_R16F"},
    {{2, Element::FLOAT16}, GL_RG16F, "GL_RG16F"},
    {{3, Element::FLOAT16}, GL_RGB16F, "GL_RGB16F"},
    {{4, Element::FLOAT16}, GL_RGBA16F, "GL_RGBA16F"},
    {{1, Element::UINT8}, GL_R8, "GL_R8"},
    {{2, Element::UINT8}, GL_RG8, "GL_RG8"},
    {{3, Element::UINT8}, GL_RGB8, "GL_RGB8"},
    {{4, Element::UINT8}, GL_RGBA8, "GL_RGBA8"},
};

// Formats callers are known to give by mistake, named in the refusal.
const Entry UNSIZED[] = {
    {{4, Element::UINT8}, GL_RGBA, "GL_RGBA"},
    {{3, Element::UINT8}, GL_RGB, "GL_RGB"},
    {{1, Element::UINT8}, GL_RED, "GL_RED"},
    {{2, Element::UINT8}, GL_RG, "GL_RG"},
    {{1, Element::UINT8}, GL_LUMINANCE, "GL_LUMINANCE"},
    {{4, Element::UINT8}, GL_RGBA16, "GL_RGBA16"},
};

}  // namespace

const char* elementName(Element element) { return ELEMENTS.nameOf(element); }
std::vector<std::string> elementNames() { return ELEMENTS.names(); }
Element elementNamed(const std::string& name) { return ELEMENTS.named(name); }

// The byte counts must match what packRgbaFloats copies per element, since it places its output by
// them.
std::size_t elementBytes(Element element) {
  return element == Element::FLOAT32 ? 4 : element == Element::FLOAT16 ? 2 : 1;
}

std::string formatText(Format format) {
  // Indexed by channels - 1 without a check, so channels must be 1 to 4: {2, FLOAT16} gives "RG
  // float16".
  static const char* const CHANNELS[] = {"R", "RG", "RGB", "RGBA"};
  return std::string(CHANNELS[format.channels - 1]) + " " + elementName(format.element);
}

GLenum internalFormatOf(Format format) {
  for (const Entry& entry : TABLE) {
    if (entry.format == format) return entry.internal;
  }
  // TABLE pairs each element with 1 to 4 channels, so for a named element only the channel count
  // can lead here.
  throw Error(ErrorKind::MISUSE,
              "an array has 1 to 4 channels, not " + std::to_string(format.channels));
}

std::string internalFormatName(GLenum internalFormat) {
  for (const Entry& entry : TABLE) {
    if (entry.internal == internalFormat) return entry.name;
  }
  for (const Entry& entry : UNSIZED) {
    if (entry.internal == internalFormat) return entry.name;
  }
  char hex[16];
  // At most "0x", eight digits and the terminator: 11 bytes of the 16.
  std::snprintf(hex, sizeof hex, "0x%04X", unsigned(internalFormat));
  return hex;
}

GLenum storageFormatOf(Format format, bool gles) {
  // The format is a copy, so widening it leaves the caller's at 3 channels while the storage has
  // 4: {3, FLOAT16} gives GL_RGBA16F on ES and GL_RGB16F elsewhere.
  if (gles && format.channels == 3 && format.element != Element::UINT8) format.channels = 4;
  return internalFormatOf(format);
}

const Format* findFormat(GLenum internalFormat) {
  for (const Entry& entry : TABLE) {
    // Points into the constant table, so it stays valid and the caller must not free it.
    if (entry.internal == internalFormat) return &entry.format;
  }
  return nullptr;
}

std::vector<unsigned char> packRgbaFloats(const float* rgba, std::size_t texels, Format format) {
  const std::size_t bytes = elementBytes(format.element), channels = std::size_t(format.channels);
  std::vector<unsigned char> packed(texels * channels * bytes);
  for (std::size_t t = 0; t < texels; t++) {
    for (std::size_t c = 0; c < channels; c++) {
      // The source has four floats a texel whatever the format, so `rgba` must hold 4 * texels.
      // For RG float16, t = 1 and c = 1 read rgba[5] and write at byte (1 * 2 + 1) * 2 = 6.
      float v = rgba[4 * t + c];
      unsigned char* to = &packed[(t * channels + c) * bytes];
      // The uint8 case clamps before it scales, as a cast from outside 0 to 255 is undefined. fmax
      // passes over a NaN, which so packs as 0.
      if (format.element == Element::FLOAT32) {
        std::memcpy(to, &v, 4);
      } else if (format.element == Element::FLOAT16) {
        std::uint16_t half = halfFromFloat(v);
        std::memcpy(to, &half, 2);
      } else {
        *to = (unsigned char)(std::nearbyint(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f));
      }
    }
  }
  return packed;
}

Format formatOfInternal(GLenum internalFormat) {
  for (const Entry& entry : TABLE) {
    if (entry.internal == internalFormat) return entry.format;
  }
  std::string why = "the internal format " + internalFormatName(internalFormat) +
                    " is not an array format: give GL_RGBA32F (the default), GL_R32F, GL_RG32F "
                    "or GL_RGB32F for float32, GL_R16F to GL_RGBA16F for float16, or GL_R8 to "
                    "GL_RGBA8 for 8 bits a channel";
  for (const Entry& entry : UNSIZED) {
    if (entry.internal == internalFormat) {
      why += " (" + std::string(entry.name) + " would let GL store 8 bits a channel or fewer)";
    }
  }
  throw Error(ErrorKind::MISUSE, why);
}

GLenum pixelFormatOf(int channels) {
  static const GLenum FORMATS[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
  return FORMATS[channels - 1];
}

GLenum pixelTypeOf(Element element) {
  return element == Element::FLOAT32   ? GL_FLOAT
         : element == Element::FLOAT16 ? GL_HALF_FLOAT
                                       : GL_UNSIGNED_BYTE;
}

std::uint16_t halfFromFloat(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  std::uint32_t sign = (bits >> 16) & 0x8000u;
  std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return std::uint16_t(sign | 0x7e00u);   // NaN stays NaN
  // 0x477ff000 is 65520, halfway between 65504 and 65536; the tie and all above it, infinity
  // included, become infinity.
  if (magnitude >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds past 65504
  if (magnitude < 0x38800000u) {
    // A subnormal half (or zero): the value in units of 2^-24, rounded to even.
    float scaled = std::ldexp(std::fabs(value), 24);
    // May round up to 1024, which is 0x400, the bits of the smallest normal half, so the carry
    // needs no case of its own.
    float rounded = std::nearbyint(scaled);
    return std::uint16_t(sign | std::uint32_t(rounded));
  }
  // A normal half: drop 13 bits of the mantissa, rounding to nearest even.
  std::uint32_t rounding = 0xfffu + ((magnitude >> 13) & 1u);
  // On a tie (low bits 0x1000) the sum carries only if the lowest kept bit is 1. A carry out of
  // the mantissa raises the exponent, as it should.
  magnitude += rounding;
  // Subtracting 112 << 23 moves the exponent's bias from 127 to 15: 1.0, 0x3f800000, becomes
  // 0x3c00.
  return std::uint16_t(sign | ((magnitude - 0x38000000u) >> 13));
}

float floatFromHalf(std::uint16_t half) {
  std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  float value;
  if (exponent == 0) {
    value = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    // Restores the implicit leading bit: exponent 15 with mantissa 0 is 1024 * 2^-10 = 1.
    value = std::ldexp(float(mantissa | 0x400u), int(exponent) - 25);
  }
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // The sign goes in as a bit, which also keeps that of a zero or an infinity.
  bits |= sign;
  std::memcpy(&value, &bits, 4);
  return value;
}

}  // namespace gpgpu
