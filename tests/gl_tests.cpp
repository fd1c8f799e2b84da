// Tests that run on this process's one window under a real X server.

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "gpu/kernel.h"
#include "tests/x_window.h"
#include "window/window.h"

namespace {

int firstWindowId = 0;

GLint integer(GLenum name) {
  GLint value = -1;
  glGetIntegerv(name, &value);
  return value;
}

std::vector<float> readAll(Framebuffer& framebuffer) {
  std::vector<float> data(4 * framebuffer.target->width * framebuffer.target->height, -1.0f);
  framebuffer.read(data.data(), framebuffer.target->width, framebuffer.target->height, 0, 0);
  return data;
}

// Distinct values, one per float, so any misplaced texel shows.
std::vector<float> ramp(int floats, float offset = 0) {
  std::vector<float> data(floats);
  for (int i = 0; i < floats; i++) data[i] = offset + 0.25f * i;
  return data;
}

TEST(Window, FirstCallOpensTheWindowTheServerReports) {
  EXPECT_GT(firstWindowId, 0);
  WindowInfo info = serverWindowInfo();
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 600);
  EXPECT_EQ(info.title, "GPGPU Program");
}

TEST(Window, SecondCallDoesNothing) {
  int before = countWindows();
  EXPECT_EQ(initWindow(320, 200, "Another title"), -1);
  EXPECT_EQ(countWindows(), before);
  WindowInfo info = serverWindowInfo();
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 600);
  EXPECT_EQ(info.title, "GPGPU Program");
}

TEST(Window, FixedStateIsSet) {
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_FALSE(glIsEnabled(GL_ALPHA_TEST));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST(Texture, RoundTripOfANonSquareArrayAndASubBlock) {
  const int w = 3, h = 2;
  std::vector<float> data = ramp(4 * w * h, -1.5f);
  Texture texture(w, h, data.data(), GL_RGBA32F_ARB);
  Framebuffer framebuffer(&texture);
  EXPECT_EQ(readAll(framebuffer), data);

  // Texels (1, 1) and (2, 1): the second row, which is the top one in GL.
  std::vector<float> block(8, -1.0f);
  framebuffer.read(block.data(), 2, 1, 1, 1);
  std::vector<float> expected(data.begin() + 4 * (w + 1), data.begin() + 4 * (w + 3));
  EXPECT_EQ(block, expected);

  // A second upload replaces the contents.
  std::vector<float> other = ramp(4 * w * h, 7.0f);
  texture.upload(other.data(), GL_RGBA32F_ARB);
  EXPECT_EQ(readAll(framebuffer), other);
}

TEST(Texture, NullDataCanBeRenderedInto) {
  Texture texture(2, 2, nullptr, GL_RGBA32F_ARB);
  Framebuffer framebuffer(&texture);
  framebuffer.bind();
  glUseProgramObjectARB(0);
  glDisable(GL_TEXTURE_2D);
  glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
  drawFullQuad();
  glColor4f(1, 1, 1, 1);  // the view relies on GL's default colour
  std::vector<float> pixels = readAll(framebuffer);
  for (int texel = 0; texel < 4; texel++) {
    EXPECT_EQ(pixels[4 * texel + 0], 0.25f);
    EXPECT_EQ(pixels[4 * texel + 1], 0.5f);
    EXPECT_EQ(pixels[4 * texel + 2], 0.75f);
    EXPECT_EQ(pixels[4 * texel + 3], 1.0f);
  }
}

TEST(Texture, ConstructionLeavesItBoundOnUnitZeroAndTheFramebufferBound) {
  Texture other(1, 1, nullptr, GL_RGBA32F_ARB);
  other.bind(3);  // leave another unit active, with something bound
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);

  Texture texture(2, 1, nullptr, GL_RGBA32F_ARB);
  EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
  EXPECT_EQ(GLuint(integer(GL_TEXTURE_BINDING_2D)), texture.id);

  Framebuffer framebuffer(&texture);
  EXPECT_EQ(GLuint(integer(GL_FRAMEBUFFER_BINDING_EXT)), framebuffer.id);
  EXPECT_EQ(framebuffer.target, &texture);
}

TEST(Framebuffer, NullTargetBindsNothingAndKeepsTheViewport) {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  glViewport(1, 2, 30, 40);
  Framebuffer framebuffer(nullptr);
  EXPECT_NE(framebuffer.id, 0u);
  EXPECT_EQ(framebuffer.target, nullptr);
  EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);

  framebuffer.bind();
  EXPECT_EQ(GLuint(integer(GL_FRAMEBUFFER_BINDING_EXT)), framebuffer.id);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 30, 40}));
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST(Framebuffer, BindSizesTheViewportToTheTarget) {
  Texture texture(5, 3, nullptr, GL_RGBA32F_ARB);
  Framebuffer framebuffer(&texture);
  glViewport(0, 0, 1, 1);
  framebuffer.bind();
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{0, 0, 5, 3}));
}

TEST(Texture, DestructorsDeleteTheNamesAndZeroTheIds) {
  alignas(Texture) unsigned char textureRoom[sizeof(Texture)];
  alignas(Framebuffer) unsigned char framebufferRoom[sizeof(Framebuffer)];
  Texture* texture = new (textureRoom) Texture(1, 1, nullptr, GL_RGBA32F_ARB);
  Framebuffer* framebuffer = new (framebufferRoom) Framebuffer(texture);
  GLuint textureName = texture->id, framebufferName = framebuffer->id;
  ASSERT_TRUE(glIsTexture(textureName));
  ASSERT_TRUE(glIsFramebufferEXT(framebufferName));

  framebuffer->~Framebuffer();
  texture->~Texture();
  // The stored ids are read from the raw storage the destructors wrote.
  EXPECT_EQ(*reinterpret_cast<volatile GLuint*>(framebufferRoom + offsetof(Framebuffer, id)), 0u);
  EXPECT_EQ(*reinterpret_cast<volatile GLuint*>(textureRoom + offsetof(Texture, id)), 0u);
  EXPECT_FALSE(glIsTexture(textureName));
  EXPECT_FALSE(glIsFramebufferEXT(framebufferName));
}

TEST(GpuArray, NotCopyable) {
  EXPECT_FALSE(std::is_copy_constructible<Texture>::value);
  EXPECT_FALSE(std::is_copy_assignable<Texture>::value);
  EXPECT_FALSE(std::is_copy_constructible<Framebuffer>::value);
  EXPECT_FALSE(std::is_copy_assignable<Framebuffer>::value);
  EXPECT_FALSE(std::is_copy_constructible<GpuArray>::value);
  EXPECT_FALSE(std::is_copy_assignable<GpuArray>::value);
}

const char* const THREE_DECLARATIONS =
    "uniform sampler2D Agpu;\nuniform vec2 AgpuScale;\n"
    "uniform sampler2D Bgpu;\nuniform vec2 BgpuScale;\n"
    "uniform sampler2D Cgpu;\nuniform vec2 CgpuScale;\n";

TEST(GpuArray, DeclarationsOfEveryArrayThenThePrelude) {
  GpuContext context;
  GpuArray a(&context, "Agpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  EXPECT_EQ(a.declarations(), "uniform sampler2D Agpu;\nuniform vec2 AgpuScale;\n");
  GpuArray b(&context, "Bgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  GpuArray c(&context, "Cgpu", 2, 1, nullptr, GL_RGBA32F_ARB);
  for (GpuArray* array : {&a, &b, &c}) EXPECT_EQ(array->declarations(), THREE_DECLARATIONS);
  context.prelude = "const float k = 2.0;\n";
  EXPECT_EQ(b.declarations(), std::string(THREE_DECLARATIONS) + "const float k = 2.0;\n");
  EXPECT_EQ(context.arrays, (std::vector<GpuArray*>{&a, &b, &c}));
  EXPECT_EQ(a.context, &context);
  EXPECT_EQ(c.target, static_cast<Texture*>(&c));
}

TEST(GpuContext, AnotherContextSharesTheWindowAndStartsEmpty) {
  int before = countWindows();
  GpuContext context;
  EXPECT_EQ(countWindows(), before);
  EXPECT_TRUE(context.arrays.empty());
  EXPECT_TRUE(context.prelude.empty());
  EXPECT_FALSE(context.timed);
  EXPECT_EQ(serverWindowInfo().title, "GPGPU Program");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The first bring-up of the process, before any context makes its own.
  firstWindowId = initWindow(800, 600, "GPGPU Program");
  return RUN_ALL_TESTS();
}
