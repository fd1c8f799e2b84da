/*
 * Fills float arrays on the GPU with uniform or normal random numbers from the counter-based
 * Philox 4x32 generator. No generator state is carried between fills: each texel's four words
 * follow from its index, the stream and the seed, so the same arguments draw the same words again.
 * The generator exists twice, as GLSL for the kernels and as C++ for the CPU, and the two must
 * stay in step. A fill checks its target and context, finds or builds the distribution's kernel,
 * then passes key and stream as parameters.
 */
#include "lib/random.h"

#include "rules/error.h"
#include "rules/format.h"
#include "rules/name_table.h"

namespace gpgpu {
namespace {

// PHILOX_GLSL spells out these multipliers, key increments and the round count as literals, so a
// change here must be made there too.
constexpr std::uint32_t PHILOX_M0 = 0xD2511F53u, PHILOX_M1 = 0xCD9E8D57u;
constexpr std::uint32_t PHILOX_W0 = 0x9E3779B9u, PHILOX_W1 = 0xBB67AE85u;
constexpr int PHILOX_ROUNDS = 10;

constexpr NameTable<Distribution, 2> DISTRIBUTIONS{
    "a distribution", {{{Distribution::UNIFORM, "uniform"}, {Distribution::NORMAL, "normal"}}}};

// The key and stream reach the shader as 16-bit halves in floats, which
// hold them exactly on every API (an int uniform's conversion to uint keeps
// the bits only from GLSL 1.30 on).
const char* const KEY_PARAMETER = "philoxKey";
const char* const STREAM_PARAMETER = "philoxStream";
const char* const SCALE_PARAMETER = "philoxScale";  // 2^-bits
const char* const BITS_PARAMETER = "philoxShift";   // 32 - bits

// The counter of the texel being drawn, and the generator's four words for it.
const char* const DRAW =
    " uint texel = uint(wholeTexel.y) * uint(wholeSize.x) + uint(wholeTexel.x);\n"
    " uvec2 key = uvec2(philoxKey.xz) | (uvec2(philoxKey.yw) << 16u);\n"
    " uint stream = uint(philoxStream.x) | (uint(philoxStream.y) << 16u);\n"
    " uvec4 words = gpgpuPhilox(uvec4(texel, stream, 0u, 0u), key);\n";

// The shift keeps the top bits of each word, and the scale maps them to multiples of 2^-bits from
// 0 up to, but not including, 1.
const char* const UNIFORM_BODY =
    " gl_FragColor = vec4(words >> uint(philoxShift)) * philoxScale;\n";

// Box-Muller: each pair of uniforms gives a radius and an angle, hence two normals, so four words
// fill four channels. The constant is 2^-24; adding it to the radius uniforms moves them from [0,
// 1) to (0, 1], which keeps log away from 0 and bounds the magnitude near 5.77.
const char* const NORMAL_BODY =
    " vec4 u = vec4(words >> 8u) * 5.9604644775390625e-8;\n"
    " vec2 r = sqrt(-2.0 * log(u.xz + 5.9604644775390625e-8));\n"
    " vec2 t = 6.283185307179586 * u.yw;\n"
    " gl_FragColor = vec4(r.x * cos(t.x), r.x * sin(t.x), r.y * cos(t.y), r.y * sin(t.y));\n";

}  // namespace

// gpgpuMulHi builds the high word of a 32 by 32 bit product from 16-bit halves, as no 64-bit
// integer is used. `mid` sums three terms below 2^16 and so cannot overflow; its upper half is the
// carry. For two factors of 0xFFFFFFFF, mid is 0x10000 and the result 0xFFFFFFFE.
const char* const PHILOX_GLSL =
    "uint gpgpuMulHi(uint a, uint b) {\n"
    " uint al = a & 0xFFFFu, ah = a >> 16u, bl = b & 0xFFFFu, bh = b >> 16u;\n"
    " uint lh = al * bh, hl = ah * bl;\n"
    " uint mid = ((al * bl) >> 16u) + (lh & 0xFFFFu) + (hl & 0xFFFFu);\n"
    " return ah * bh + (lh >> 16u) + (hl >> 16u) + (mid >> 16u);\n"
    "}\n"
    "uvec4 gpgpuPhilox(uvec4 c, uvec2 k) {\n"
    " for (int i = 0; i < 10; i++) {\n"
    "  if (i > 0) k += uvec2(0x9E3779B9u, 0xBB67AE85u);\n"
    "  uint h0 = gpgpuMulHi(0xD2511F53u, c.x), l0 = 0xD2511F53u * c.x;\n"
    "  uint h1 = gpgpuMulHi(0xCD9E8D57u, c.z), l1 = 0xCD9E8D57u * c.z;\n"
    "  c = uvec4(h1 ^ c.y ^ k.x, l1, h0 ^ c.w ^ k.y, l0);\n"
    " }\n"
    " return c;\n"
    "}\n";

PhiloxWords philox4x32(PhiloxWords c, PhiloxKey k) {
  for (int round = 0; round < PHILOX_ROUNDS; round++) {
    // The first round uses the key as given; later ones add the increments, wrapping modulo 2^32.
    if (round > 0) {
      k[0] += PHILOX_W0;
      k[1] += PHILOX_W1;
    }
    // Widening before the multiplication keeps the high 32 bits, which the next statement needs.
    const std::uint64_t p0 = std::uint64_t(PHILOX_M0) * c[0];
    const std::uint64_t p1 = std::uint64_t(PHILOX_M1) * c[2];
    c = {std::uint32_t(p1 >> 32) ^ c[1] ^ k[0], std::uint32_t(p1),
         std::uint32_t(p0 >> 32) ^ c[3] ^ k[1], std::uint32_t(p0)};
  }
  return c;
}

// Low word first: seed 0x100000002 gives {2, 1}.
PhiloxKey philoxKey(std::uint64_t seed) { return {std::uint32_t(seed), std::uint32_t(seed >> 32)}; }

const char* distributionName(Distribution distribution) {
  return DISTRIBUTIONS.nameOf(distribution);
}
std::vector<std::string> distributionNames() { return DISTRIBUTIONS.names(); }
Distribution distributionNamed(const std::string& name) { return DISTRIBUTIONS.named(name); }

void requireRandom(Context& context) {
  const GlState& gl = context.gl();
  // Only the compatibility API depends on the extension; any other API passes without a query.
  if (gl.api == GlApi::COMPAT && !gl.hasExtension("GL_EXT_gpu_shader4")) {
    throw Error(ErrorKind::MISSING_FEATURE,
                std::string("random numbers need 32-bit unsigned integers in shaders, which ") +
                    glApiTitle(gl.api) + " gives only with GL_EXT_gpu_shader4, and " +
                    gl.glString(GL_RENDERER) + " lacks it (GPGPU_GL_API=core or gles has them)");
  }
}

void checkRandomElement(Element element) {
  if (element == Element::UINT8) {
    throw Error(
        ErrorKind::MISUSE,
        std::string("random numbers fill float32 or float16 arrays, not ") + elementName(element));
  }
}

void checkRandomTarget(const Array& array) { checkRandomElement(array.format().element); }

void Random::fill(Array& out, std::uint64_t seed, Distribution distribution, std::uint32_t stream,
                  const Place& place) {
  Context& context = out.liveContext();
  // Both checks come before the map lookup, so a refused fill leaves no empty entry behind.
  checkRandomTarget(out);
  requireRandom(context);
  std::unique_ptr<Kernel>& kernel = kernels_[distribution];
  // A process has one GL context at a time: a kernel still alive is on this one.
  if (kernel && !kernel->alive()) kernel.reset();
  if (!kernel) {
    KernelOptions options;
    options.prelude = PHILOX_GLSL;
    options.parameters = {{KEY_PARAMETER, ParamType::VEC4}, {STREAM_PARAMETER, ParamType::VEC2}};
    // Only the uniform body reads scale and shift, so they are declared for it alone, and the
    // values set below must follow the same condition.
    if (distribution == Distribution::UNIFORM) {
      options.parameters.push_back({SCALE_PARAMETER, ParamType::FLOAT});
      options.parameters.push_back({BITS_PARAMETER, ParamType::INT});
    }
    kernel = std::make_unique<Kernel>(
        context,
        std::string(DRAW) + (distribution == Distribution::UNIFORM ? UNIFORM_BODY : NORMAL_BODY),
        std::vector<std::string>{}, options);
  }
  const PhiloxKey key = philoxKey(seed);
  // The order of halves must match the unpacking in DRAW: low then high for each key word. A word
  // of 0x12345678 travels as 22136 and 4660.
  Values values{{KEY_PARAMETER, Value(float(key[0] & 0xFFFFu), float(key[0] >> 16),
                                      float(key[1] & 0xFFFFu), float(key[1] >> 16))},
                {STREAM_PARAMETER, Value(float(stream & 0xFFFFu), float(stream >> 16))}};
  if (distribution == Distribution::UNIFORM) {
    // These are the significand widths of the two formats, so each multiple is stored exactly.
    // With 11 bits the largest is 2047/2048; more bits could round up to 1 in a float16 array.
    const int bits = out.format().element == Element::FLOAT16 ? 11 : 24;
    values.emplace(SCALE_PARAMETER, Value(1.0f / float(1u << bits)));
    values.emplace(BITS_PARAMETER, Value(32 - bits));
  }
  kernel->run(out, {}, values, place);
}

}  // namespace gpgpu
