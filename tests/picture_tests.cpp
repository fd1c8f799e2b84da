// PNG pictures of arrays: grey, grey and alpha, RGB or RGBA for one to four
// channels, row 0 of the array the top row of the picture, floats clamped
// and rounded to bytes, uint8 as it is; shapes without a picture refused.
// Each picture is decoded again with libpng.

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "classic/global_names.h"
#include "lib/picture.h"
#include "tests/gl_support.h"

namespace {

using gpgpu::Element;
using gpgpu::Error;
using gpgpu::ErrorKind;
using Shape = std::vector<std::size_t>;

struct Decoded {
  png_uint_32 width = 0, height = 0, format = 0;
  std::vector<unsigned char> pixels;  // rows top first, in the file's own format
};

Decoded decode(const std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded decoded;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG libpng reads: " << image.message;
    return decoded;
  }
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.format = image.format;
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng cannot read it: " << image.message;
  }
  return decoded;
}

// uint8 values stored as they are, in order, row 0 first: each shape's
// picture holds its bytes, in the format of its channels.
TEST(Pictures, RowZeroIsTheTopRowInEachChannelsFormat) {
  struct Case {
    Shape shape;
    png_uint_32 format;
  };
  const Case cases[] = {{{3, 5}, PNG_FORMAT_GRAY},    {{3, 5, 1}, PNG_FORMAT_GRAY},
                        {{37, 53, 2}, PNG_FORMAT_GA}, {{53, 37, 3}, PNG_FORMAT_RGB},
                        {{1, 1, 4}, PNG_FORMAT_RGBA}, {{5, 3, 4}, PNG_FORMAT_RGBA}};
  for (const Case& c : cases) {
    std::size_t n = c.shape[0] * c.shape[1] * (c.shape.size() == 3 ? c.shape[2] : 1);
    std::vector<unsigned char> values(n);
    for (std::size_t i = 0; i < n; i++) values[i] = (unsigned char)((i * 37 + i / 7) % 256);
    Decoded got = decode(gpgpu::pngBytes(values.data(), c.shape, Element::UINT8));
    EXPECT_EQ(got.height, c.shape[0]) << gpgpu::shapeText(c.shape);
    EXPECT_EQ(got.width, c.shape[1]) << gpgpu::shapeText(c.shape);
    EXPECT_EQ(got.format, c.format) << gpgpu::shapeText(c.shape);
    EXPECT_EQ(got.pixels, values) << gpgpu::shapeText(c.shape);
  }
}

// float32 and float16 values clamped to 0..1 and stored as round(v * 255),
// ties to even (0.5 is 127.5: 128), NaN as 0. Each value rounds to the
// same byte as its nearest binary16, so one table serves both.
TEST(Pictures, FloatsAreClampedAndRounded) {
  struct Case {
    float value;
    unsigned char byte;
  };
  const Case cases[] = {
      {0.0f, 0},    {1.0f, 255},     {0.5f, 128},         {-0.0f, 0},    {-1.0f, 0},
      {2.0f, 255},  {-INFINITY, 0},  {INFINITY, 255},     {NAN, 0},      {0.25f, 64},
      {0.75f, 191}, {1.0f / 255, 1}, {254.0f / 255, 254}, {0.499f, 127}, {0.501f, 128},
      {0.0019f, 0}, {0.002f, 1},     {1.0001f, 255},      {-0.0001f, 0}, {0.997f, 254},
  };
  const std::size_t n = sizeof cases / sizeof cases[0];
  std::vector<float> floats(n);
  std::vector<std::uint16_t> halves(n);
  std::vector<unsigned char> want(n);
  for (std::size_t i = 0; i < n; i++) {
    floats[i] = cases[i].value;
    halves[i] = gpgpu::halfFromFloat(cases[i].value);
    want[i] = cases[i].byte;
  }
  // One row of n grey pixels, and the same as a column.
  for (const Shape& shape : {Shape{1, n}, Shape{n, 1, 1}}) {
    EXPECT_EQ(decode(gpgpu::pngBytes(floats.data(), shape, Element::FLOAT32)).pixels, want)
        << gpgpu::shapeText(shape);
    EXPECT_EQ(decode(gpgpu::pngBytes(halves.data(), shape, Element::FLOAT16)).pixels, want)
        << gpgpu::shapeText(shape);
  }
}

// A range maps its ends to bytes 0 and 255 and clamps past them; without
// one, float values that leave 0..1 span their own finite ends, and the
// plain picture clamps them.
TEST(Pictures, ARangeSpansTheBytes) {
  const std::vector<float> values = {0.0f, 1200.0f, 2400.0f, 4800.0f, NAN, INFINITY, -INFINITY};
  const Shape shape{1, values.size()};
  const struct {
    gpgpu::PictureRange range;
    std::vector<unsigned char> want;
  } cases[] = {
      {{}, {0, 64, 128, 255, 0, 255, 0}},
      {{0.0, 1.0}, {0, 255, 255, 255, 0, 255, 0}},
      {{1200.0, 2400.0}, {0, 0, 255, 255, 0, 255, 0}},
      {{std::nullopt, 9600.0}, {0, 32, 64, 128, 0, 255, 0}},
      {{2400.0, 2400.0}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(gpgpu::pngBytes(values.data(), shape, Element::FLOAT32, c.range)).pixels,
              c.want);
  }
  EXPECT_EQ(decode(gpgpu::pngBytes(values.data(), shape, Element::FLOAT32)).pixels, cases[1].want);
  const std::vector<unsigned char> bytes = {0, 50, 125, 200, 255};
  EXPECT_EQ(decode(gpgpu::pngBytes(bytes.data(), {1, 5}, Element::UINT8, {})).pixels, bytes);
  EXPECT_EQ(decode(gpgpu::pngBytes(bytes.data(), {1, 5}, Element::UINT8, {50.0, 200.0})).pixels,
            (std::vector<unsigned char>{0, 0, 128, 255, 255}));
  for (const gpgpu::PictureRange& none :
       {gpgpu::PictureRange{2.0, 1.0}, gpgpu::PictureRange{NAN, std::nullopt},
        gpgpu::PictureRange{std::nullopt, -INFINITY}, gpgpu::PictureRange{std::nullopt, -1.0}}) {
    EXPECT_THROW(gpgpu::pngBytes(values.data(), shape, Element::FLOAT32, none), Error);
  }
}

// The shapes that have no picture, each refused with why.
TEST(Pictures, ShapesWithoutAPictureAreRefused) {
  const std::pair<Shape, const char*> cases[] = {
      {{1001}, "a picture needs rows, and the one-dimensional shape (1001,) has none of its own"},
      {{2, 2, 5}, "shape (2, 2, 5) has no picture: give (H, W) for grey or (H, W, C)"},
      {{2, 3, 4, 1}, "shape (2, 3, 4, 1) has no picture"},
      {{}, "shape () has no picture"},
      {{0, 3}, "shape (0, 3) is empty"},
      {{3, 0, 4}, "shape (3, 0, 4) is empty"},
      {{std::size_t(1) << 31, 1}, "is too large for a PNG"},
  };
  const unsigned char byte = 0;
  for (const auto& [shape, sentence] : cases) {
    try {
      gpgpu::pngBytes(&byte, shape, Element::UINT8);
      ADD_FAILURE() << gpgpu::shapeText(shape) << " was pictured";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::MISUSE) << error.what();
      EXPECT_NE(std::string(error.what()).find(sentence), std::string::npos) << error.what();
    }
  }
}

// An array on the GPU gives the picture of its values read back, whatever
// its element; a one-dimensional one is refused before anything is read.
TEST(Pictures, AnArrayOnTheGpuIsPicturedAsItsValues) {
  GpuContext context(contextKind);
  const Shape shape{37, 53, 3};
  const std::size_t n = 37 * 53 * 3;
  std::vector<float> floats(n);
  for (std::size_t i = 0; i < n; i++) floats[i] = float(i % 300) / 256.0f - 0.1f;
  std::vector<std::uint16_t> halves(n);
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; i++) {
    halves[i] = gpgpu::halfFromFloat(floats[i]);
    bytes[i] = (unsigned char)(i % 256);
  }
  const std::pair<Element, const void*> cases[] = {{Element::FLOAT32, floats.data()},
                                                   {Element::FLOAT16, halves.data()},
                                                   {Element::UINT8, bytes.data()}};
  for (const auto& [element, values] : cases) {
    GpuArray array(&context, "a", shape, element, values);
    EXPECT_EQ(gpgpu::pngBytes(array), gpgpu::pngBytes(values, shape, element))
        << gpgpu::elementName(element);
  }
  GpuArray line(&context, "line", Shape{1001});
  EXPECT_THROW(gpgpu::pngBytes(line), Error);
}

// A colour map's entry k is the colour of grey byte k: at known points the
// maps' published colours (matplotlib's viridis #440154, #21918c, #fde725;
// magma #000004, #fcfdbf; Moreland's coolwarm ends and grey middle), and
// "gray" the grey picture itself, byte for byte.
TEST(Pictures, AColourMapColoursEachGreyByte) {
  std::vector<unsigned char> ramp(256);
  for (int k = 0; k < 256; k++) ramp[k] = (unsigned char)k;
  const struct {
    const char* map;
    int k;
    unsigned char rgb[3];
  } cases[] = {{"viridis", 0, {0x44, 0x01, 0x54}},   {"viridis", 128, {0x21, 0x91, 0x8c}},
               {"viridis", 255, {0xfd, 0xe7, 0x25}}, {"magma", 0, {0x00, 0x00, 0x04}},
               {"magma", 255, {0xfc, 0xfd, 0xbf}},   {"coolwarm", 0, {59, 76, 192}},
               {"coolwarm", 128, {221, 220, 220}},   {"coolwarm", 255, {180, 4, 38}}};
  for (const auto& c : cases) {
    const Decoded decoded =
        decode(gpgpu::pngBytes(ramp.data(), {1, 256}, Element::UINT8, {}, c.map));
    ASSERT_EQ(decoded.format, png_uint_32(PNG_FORMAT_RGB)) << c.map;
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(decoded.pixels[3 * c.k + i], c.rgb[i], 1) << c.map << " at " << c.k;
    }
    EXPECT_EQ(gpgpu::colourMapEntry(c.map, (unsigned char)c.k)[0], decoded.pixels[3 * c.k]);
  }
  // Floats are scaled first, over the range, then coloured.
  const std::vector<float> floats = {-2.0f, 0.5f, 3.0f, NAN};
  const std::string viridis =
      gpgpu::pngBytes(floats.data(), {2, 2}, Element::FLOAT32, {}, "viridis");
  const std::vector<unsigned char> bytes = {0, 128, 255, 0};
  EXPECT_EQ(viridis, gpgpu::pngBytes(bytes.data(), {2, 2}, Element::UINT8, {}, "viridis"));
  for (const Shape& shape : {Shape{2, 2}, Shape{2, 2, 1}}) {
    EXPECT_EQ(gpgpu::pngBytes(floats.data(), shape, Element::FLOAT32, {}, "gray"),
              gpgpu::pngBytes(floats.data(), shape, Element::FLOAT32, {}));
  }
}

// viridis rises in lightness from end to end: its relative luminance grows
// over every two entries (a single step can fall by a byte's rounding).
TEST(Pictures, ViridisRisesInLuminance) {
  std::vector<double> luminance;
  for (int k = 0; k < 256; k++) {
    const std::array<unsigned char, 3> rgb = gpgpu::colourMapEntry("viridis", (unsigned char)k);
    double y = 0;
    const double weights[3] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; i++) {
      double v = rgb[i] / 255.0;
      y += weights[i] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    luminance.push_back(y);
  }
  for (int k = 0; k + 2 < 256; k++) EXPECT_GT(luminance[k + 2], luminance[k]) << k;
  EXPECT_GT(luminance[255], 30 * luminance[0]);
}

// A map colours one channel only; a name that is no map is refused naming
// the maps.
TEST(Pictures, ColourMapsAreRefusedWhereTheyDoNotApply) {
  const std::vector<unsigned char> bytes(2 * 2 * 4);
  const struct {
    Shape shape;
    const char* map;
    const char* sentence;
  } cases[] = {
      {{2, 2, 3}, "viridis", "the colour map 'viridis' colours one channel, and shape (2, 2, 3)"},
      {{2, 2, 2}, "gray", "shape (2, 2, 2) has its own colours"},
      {{2, 2, 4}, "magma", "give an (H, W) array, or no map"},
      {{2, 2}, "jet", "there is no colour map 'jet': the maps are gray, viridis, magma, coolwarm"},
      {{2, 2}, "Viridis", "there is no colour map 'Viridis'"},
  };
  for (const auto& c : cases) {
    try {
      gpgpu::pngBytes(bytes.data(), c.shape, Element::UINT8, {}, c.map);
      ADD_FAILURE() << c.map << " on " << gpgpu::shapeText(c.shape) << " was pictured";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::MISUSE) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.sentence), std::string::npos) << error.what();
    }
  }
}

// Known picture extensions name their formats, in any case; every other
// name (values, kernels, none) names none and takes either kind of file.
TEST(Pictures, FileNamesNameTheirPictureFormats) {
  const std::pair<const char*, const char*> cases[] = {
      {"out.png", "PNG"},  {"dir.d/OUT.PNG", "PNG"},
      {"a.jpg", "JPEG"},   {"a.JPEG", "JPEG"},
      {"a.gif", "GIF"},    {"a.bmp", "BMP"},
      {"a.tif", "TIFF"},   {"a.tiff", "TIFF"},
      {"a.webp", "WebP"},  {"out.npy", ""},
      {"out.npy2", ""},    {"k.glsl", ""},
      {"png", ""},         {".png", ""},
      {"a.png/b.npy", ""}, {"a.pngx", ""},
      {"jpg.d/out", ""}};
  for (const auto& [path, format] : cases) {
    EXPECT_EQ(gpgpu::pictureFormatOfName(path), format) << path;
    const bool png = std::string(format).empty() || std::string(format) == "PNG";
    if (png) {
      EXPECT_NO_THROW(gpgpu::checkPngPath(path)) << path;
    } else {
      EXPECT_THROW(gpgpu::checkPngPath(path), Error) << path;
    }
    if (std::string(format).empty()) {
      EXPECT_NO_THROW(gpgpu::checkNotPicturePath(path, ".npy values")) << path;
    } else {
      EXPECT_THROW(gpgpu::checkNotPicturePath(path, ".npy values"), Error) << path;
    }
  }
}

}  // namespace
