// The rules the library decides without GL: names, kernel bodies and their
// loops, the dialects' mapping, build errors' lines and text, grids,
// parameter values and float16. This binary links no GL library, so these
// run first and anywhere.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rules/dialect.h"
#include "rules/error.h"
#include "rules/format.h"
#include "rules/grid.h"
#include "rules/lexer.h"
#include "rules/names.h"
#include "rules/params.h"
#include "rules/text.h"
#include "tests/misuse.h"

namespace {

using gpgpu::Error;
using gpgpu::ErrorKind;
using gpgpu::ParamType;

// Parameter values from numbers as front ends hold them.
TEST(Contract, ParameterValues) {
  using gpgpu::parameterValue;
  EXPECT_EQ(parameterValue({"n", ParamType::INT}, {-2147483648.0}).integer, INT32_MIN);
  EXPECT_EQ(parameterValue({"a", ParamType::VEC3}, {1, 2, 3}).floats[2], 3.0f);
  EXPECT_TRUE(std::isinf(parameterValue({"a", ParamType::FLOAT}, {INFINITY}).floats[0]));
  // The name and type as plain members: GCC 12 at -O2 and above calls a
  // Parameter's string inside an array of such structs maybe-uninitialized.
  struct Case {
    const char* name;
    ParamType type;
    std::vector<double> numbers;
    std::string sentence;
  } cases[] = {
      {"n",
       ParamType::INT,
       {2.5},
       "the parameter 'n' is an int and is given 2.5, not a whole number"},
      {"a", ParamType::FLOAT, {1e39}, "the parameter 'a' is given 1e+39, beyond float32's range"},
      {"v", ParamType::VEC2, {1, 2, 3}, "the parameter 'v' is a vec2 of 2 numbers and is given 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(misuseOf([&] { parameterValue({c.name, c.type}, c.numbers); }), c.sentence);
  }
  // Whole numbers no double holds, as a front end's digits: refused in the
  // sentence of any number beyond the type's range, shown rounded to 17 digits.
  struct Whole {
    const char* name;
    ParamType type;
    std::vector<std::string> wholes;
    std::string sentence;
  } wholes[] = {
      {"a",
       ParamType::FLOAT,
       {"1" + std::string(400, '0')},
       "the parameter 'a' is given 1e+400, beyond float32's range"},
      {"v",
       ParamType::VEC2,
       {"", "-" + std::string(20, '9') + std::string(400, '0')},
       "the parameter 'v' is given -1e+420, beyond float32's range"},
      {"a",
       ParamType::FLOAT,
       {"1797693134862315907729305190789024733617976978942306572734300811577326758055009631327084"
        "7732240753602112011387987139335765878976881441662249284743063947412437776789342486548527"
        "6302219601246094119453082952085005768838150682342462881473913110540827237163350510684586"
        "298239947245938479716304835356329624224137216"},
       "the parameter 'a' is given 1.7976931348623159e+308, beyond float32's range"},
      {"n",
       ParamType::INT,
       {"123456789012345678901234567890"},
       "the parameter 'n' is an int and is given 1.2345678901234568e+29, beyond int's range "
       "(-2147483648 to 2147483647)"},
  };
  for (const Whole& w : wholes) {
    std::vector<double> numbers(w.wholes.size(), 0.0);
    EXPECT_EQ(misuseOf([&] { parameterValue({w.name, w.type}, numbers, w.wholes); }), w.sentence);
  }
  EXPECT_EQ(parameterValue({"v", ParamType::VEC2}, {1, 2}, {"", ""}).floats[1], 2.0f);
  EXPECT_EQ(gpgpu::paramTypeOf("n", 1, true), ParamType::INT);
  EXPECT_EQ(gpgpu::paramTypeOf("a", 3, false), ParamType::VEC3);
  EXPECT_NE(misuseOf([] { gpgpu::paramTypeOf("a", 5, false); }), "no error");
}

// float64 data as an array's float32, by the parameters' rule: rounded to
// nearest, NaN and infinities kept, a finite value beyond float32's range
// refused by its place in the whole array.
TEST(Contract, Float64DataAsFloat32) {
  const double values[6] = {0.1, -INFINITY, NAN, 3.4e38, -1e-50, 2.5};
  float out[6] = {};
  gpgpu::float32Values(values, out, {2, 3});
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_TRUE(std::isinf(out[1]) && out[1] < 0);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 3.4e38f);
  EXPECT_EQ(out[5], 2.5f);
  double wide[6] = {1, 2, 3, 4, -1e39, 6};
  EXPECT_EQ(misuseOf([&] {
              gpgpu::float32Values(wide, out, {2, 3});
            }),
            "the float64 data holds -1e+39 at (1, 1), beyond float32's range (an array holds "
            "float64 as float32)");
  // A block at rows 4.., columns 10.. of its whole array.
  EXPECT_EQ(misuseOf([&] {
              gpgpu::float32Values(wide, out, {2, 3}, {4, 10});
            }),
            "the float64 data holds -1e+39 at (5, 11), beyond float32's range (an array holds "
            "float64 as float32)");
  wide[4] = 1.7976931348623157e308;
  EXPECT_EQ(misuseOf([&] { gpgpu::float32Values(wide, out, {6}); }),
            "the float64 data holds 1.7976931348623157e+308 at (4,), beyond float32's range (an "
            "array holds float64 as float32)");
}

TEST(Grid, ShapesMapToTexels) {
  struct Case {
    std::vector<std::size_t> shape;
    int width, height, channels;
    std::size_t padding;
  } cases[] = {
      {{8}, 2, 1, 4, 0},       {{1}, 1, 1, 4, 3},           {{10}, 3, 1, 4, 2},
      {{4096}, 1024, 1, 4, 0}, {{4100}, 1024, 2, 4, 4092},  {{10000003}, 1024, 2442, 4, 2429},
      {{3, 5, 4}, 5, 3, 4, 0}, {{3, 5}, 5, 3, 1, 0},        {{3, 5, 1}, 5, 3, 1, 0},
      {{2, 7, 2}, 7, 2, 2, 0}, {{53, 37, 3}, 37, 53, 3, 0},
  };
  for (const Case& c : cases) {
    gpgpu::TexelGrid grid = gpgpu::texelGrid(c.shape);
    EXPECT_EQ(std::make_tuple(grid.width, grid.height, grid.channels, grid.padding()),
              std::make_tuple(c.width, c.height, c.channels, c.padding))
        << gpgpu::shapeText(c.shape);
    EXPECT_GE(grid.texelValues(), grid.values);
    EXPECT_LT(grid.padding(), std::size_t(4) * grid.width);  // never a whole row of padding
  }
  for (auto shape : std::vector<std::vector<std::size_t>>{
           {0}, {0, 2}, {2, 2, 5}, {2, 2, 0}, {0, 2, 4}, {1, 2, 3, 4}, {}}) {
    EXPECT_THROW(gpgpu::texelGrid(shape), Error) << gpgpu::shapeText(shape);
  }
}

// float16 is IEEE binary16 with rounding to nearest even, as NumPy's.
TEST(Formats, HalfConversionRoundsToNearestEven) {
  struct Case {
    float value;
    std::uint16_t half;
  } cases[] = {{0.0f, 0x0000},     {-0.0f, 0x8000},         {1.0f, 0x3c00},
               {65504.0f, 0x7bff}, {65520.0f, 0x7c00},      {1e-8f, 0x0000},
               {6e-8f, 0x0001},    {1.0009765625f, 0x3c01}, {1.00048828125f, 0x3c00},
               {INFINITY, 0x7c00}, {-2.5f, 0xc100}};
  for (const Case& c : cases) {
    EXPECT_EQ(gpgpu::halfFromFloat(c.value), c.half) << c.value;
    bool exact =
        c.value != 65520.0f && c.value != 1e-8f && c.value != 6e-8f && c.value != 1.00048828125f;
    if (exact) {
      EXPECT_EQ(gpgpu::floatFromHalf(c.half), c.value) << c.value;
    }
  }
  EXPECT_TRUE(std::isnan(gpgpu::floatFromHalf(gpgpu::halfFromFloat(NAN))));
}

TEST(Errors, TheFirstErrorLineInEachDriversLogFormat) {
  struct Case {
    const char* log;
    int line;
  } cases[] = {
      {"0:3(12): error: `x' undeclared\n0:5(1): error: more\n", 3},  // Mesa
      {"ERROR: 0:7: 'x' : undeclared identifier\n", 7},              // AMD and others
      {"0(12) : error C1008: undefined variable \"x\"\n", 12},       // NVIDIA
      {"warning: 10:4 is not a position\nerror: no number here\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gpgpu::firstErrorLine(c.log), c.line) << c.log;
}

// A driver's log may hold stray bytes; the message and log a front end
// decodes are well-formed UTF-8 (each stray byte a '?'), and valid
// multi-byte characters are kept. The source stays as built.
TEST(Errors, ABuildErrorsTextIsWellFormedUtf8) {
  struct Case {
    std::string log, kept;
  } cases[] = {
      {"0:1(5): error: `\xff\xfeOES' undeclared", "0:1(5): error: `??OES' undeclared"},
      {"caf\xc3\xa9 \xc3", "caf\xc3\xa9 ?"},                          // a cut sequence at the end
      {"\xe2\x82\xac \xc0\xaf \xed\xa0\x80", "\xe2\x82\xac ?? ???"},  // overlong, surrogate
      {"\xf0\x9f\x98\x80 \xf5\x80\x80\x80", "\xf0\x9f\x98\x80 ????"},
  };
  for (const Case& c : cases) {
    Error error = Error::build("void main() {}\xff", c.log).at("kernel body", 1);
    EXPECT_EQ(error.log(), c.kept);
    EXPECT_EQ(std::string(error.what()),
              "a GLSL shader did not build: kernel body line 1 (" + c.kept + ")");
    EXPECT_EQ(error.source(), "void main() {}\xff");
  }
}

// A log that names the line after the caller's text: the message names the
// text's last line and leaves the log's own place out, in each driver's
// form; a hint follows the log's line.
TEST(Errors, AnErrorPastTheEndIsOnTheLastLineWithoutTheLogsPlace) {
  struct Case {
    std::string log, shown;
  } cases[] = {
      {"0:2(1): error: syntax error, unexpected '}'", "error: syntax error, unexpected '}'"},
      {"ERROR: 0:2: '}' : syntax error", "ERROR: '}' : syntax error"},
      {"0(2) : error C0000: syntax error", "error C0000: syntax error"},
      {"no place at all", "no place at all"},
  };
  for (const Case& c : cases) {
    Error error = Error::build("void main() {}", c.log).at("prelude", 1, true, "a hint");
    EXPECT_EQ(error.line(), 1);
    EXPECT_EQ(std::string(error.what()),
              "a GLSL shader did not build: prelude line 1, at its end (" + c.shown + "); a hint");
  }
  EXPECT_EQ(gpgpu::wordList({}), "");
  EXPECT_EQ(gpgpu::wordList({"'a'"}), "'a'");
  EXPECT_EQ(gpgpu::wordList({"'a'", "'b'", "'c'"}), "'a', 'b' and 'c'");
}

TEST(Dialect, TheMappingKeepsCommentsAndOtherIdentifiers) {
  using gpgpu::GlApi;
  const std::string body =
      " // gl_FragColor\n /* texture2D( */ my_gl_FragColor = texture2D(a, b); gl_FragData[1] = "
      "texture2DLod(a, b, 0.0); varying2 = 1.0e2;\n";
  EXPECT_EQ(gpgpu::translated(body, GlApi::COMPAT), body);
  EXPECT_EQ(gpgpu::translated(body, GlApi::GLES),
            " // gl_FragColor\n /* texture2D( */ my_gl_FragColor = texture(a, b); "
            "gpgpuFragData[1] = textureLod(a, b, 0.0); varying2 = 1.0e2;\n");
}

// The compatibility profile's extensions for what GLSL 1.10 lacks, each
// once, only for a text that names what needs it as a word of its own.
TEST(Dialect, ExtensionsForWhatGlsl110Lacks) {
  using gpgpu::GlApi;
  const std::string lod = "#extension GL_ARB_shader_texture_lod : require\n";
  const std::string shader4 = "#extension GL_EXT_gpu_shader4 : require\n";
  const std::pair<std::string, std::string> cases[] = {
      {"float x = 1.0;", ""},
      {"uint x = 1u; uvec4 y;", shader4},
      {"float my_uint = 1.0; float uvec4x;", ""},
      {"vec4 v = texture2DLod(a, b, 0.0); uvec2 k;", lod + shader4},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(gpgpu::extensionLines(text, GlApi::COMPAT), lines) << text;
    EXPECT_EQ(gpgpu::extensionLines(text, GlApi::CORE), "") << text;
    EXPECT_EQ(gpgpu::extensionLines(text, GlApi::GLES), "") << text;
  }
}

// The tokens every text check reads: comments, numbers with their suffixes,
// the longest operator, continuations, and the lines of the preprocessor.
TEST(Lexer, TokensOfAKernelsText) {
  using gpgpu::GlslToken;
  const std::string text = "#define N \\\n 4\n a+=1.5e-3f; // c\n/* d */ b<<=0x1Fu;\n.5 #x /* open";
  struct Expected {
    GlslToken::Kind kind;
    std::string text;
    bool directive;
  } expected[] = {
      {GlslToken::PUNCTUATION, "#", true},    {GlslToken::IDENTIFIER, "define", true},
      {GlslToken::IDENTIFIER, "N", true},     {GlslToken::CONTINUATION, "\\\n", true},
      {GlslToken::NUMBER, "4", true},         {GlslToken::IDENTIFIER, "a", false},
      {GlslToken::PUNCTUATION, "+=", false},  {GlslToken::NUMBER, "1.5e-3f", false},
      {GlslToken::PUNCTUATION, ";", false},   {GlslToken::COMMENT, "// c", false},
      {GlslToken::COMMENT, "/* d */", false}, {GlslToken::IDENTIFIER, "b", false},
      {GlslToken::PUNCTUATION, "<<=", false}, {GlslToken::NUMBER, "0x1Fu", false},
      {GlslToken::PUNCTUATION, ";", false},   {GlslToken::NUMBER, ".5", false},
      {GlslToken::PUNCTUATION, "#", false},   {GlslToken::IDENTIFIER, "x", false},
      {GlslToken::COMMENT, "/* open", false},
  };
  std::vector<GlslToken> tokens = gpgpu::glslTokens(text);
  ASSERT_EQ(tokens.size(), std::size(expected));
  for (std::size_t i = 0; i < tokens.size(); i++) {
    EXPECT_EQ(std::make_tuple(tokens[i].kind, std::string(tokens[i].in(text)), tokens[i].directive),
              std::make_tuple(expected[i].kind, expected[i].text, expected[i].directive))
        << i;
  }
  EXPECT_TRUE(tokens[9].closed && tokens[10].closed);
  EXPECT_FALSE(tokens.back().closed);
  EXPECT_TRUE(gpgpu::hasIdentifier(" x = discard2; // discard", "discard", true));
  EXPECT_FALSE(gpgpu::hasIdentifier(" x = discard2; // discard", "discard"));
  EXPECT_FALSE(gpgpu::hasIdentifier(" dis\\\ncard; 1.0discard", "discard", true));
}

// The checks of a body's text, which refuse before GL builds anything.
TEST(Rules, BodiesThatCannotGiveAResult) {
  const std::string endsNever =
      ": a pass cannot be stopped, and GL gives no result for it; bound the loop, as in "
      "for (int i = 0; i < N; i++)";
  struct Case {
    std::string body, prelude;
    std::string problem;  // a part of it; empty: none
  } cases[] = {
      {" gl_FragColor = vec4(1.0);", "", ""},
      {" // gl_FragColor = vec4(1.0);\n", "", "never writes"},
      {" fill();", "void fill() { gl_FragColor = vec4(1.0); }\n", ""},
      {" for (;;) {}\n gl_FragColor = vec4(1.0);", "",
       "the kernel has a for loop whose condition is empty, which never ends" + endsNever},
      {" while (true) {\n   gl_FragColor = vec4(1.0);\n }", "",
       "the kernel has a while loop whose condition is always true, which never ends" + endsNever},
      {" /* while (true) {} */ gl_FragColor = vec4(1.0);", "", ""},
      {" for (int i = 0; i < 4; i += 0) {}\n gl_FragColor = vec4(1.0);", "",
       "step (i += 0) leaves its counter 'i' where it is"},
      {" for (int i = 0; i < 4; i++) {}\n gl_FragColor = vec4(1.0);", "", ""},
  };
  for (const Case& c : cases) {
    std::string problem = gpgpu::bodyProblem(c.body, c.prelude, 1, {});
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.body;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.body << "\n" << problem;
    }
  }
  EXPECT_EQ(gpgpu::fragColorProblem(" gl_FragColor = vec4(1.0);", "", {"a"}), "");
  EXPECT_EQ(gpgpu::fragColorProblem(" out_a = vec4(1.0); // gl_FragColor", "", {"a", "b"}), "");
  EXPECT_NE(gpgpu::fragColorProblem(" out_a = vec4(1.0);", "void f() { gl_FragColor = vec4(0.0); }",
                                    {"a", "b"})
                .find("the kernel has 2 outputs and writes gl_FragColor"),
            std::string::npos);
}

// Loop steps counted from literal bounds, consts and macros.
TEST(Rules, LiteralLoopSteps) {
  struct Case {
    std::string body, prelude;
    std::uint64_t steps;
    bool literal;
  } cases[] = {
      {" for (int i = 0; i < 10; i++) {}", "", 10 + 0, true},
      {" for (int i = 0; i < 10; i++) { for (int j = 0; j < 3; j++) {} }", "", 0, true},
      {" for (int i = 0; i < N; i++) {}", "#define N 7\n", 7, true},
      {" for (int i = 0; i < n; i++) {}", "", 0, false},
      {" // for (int i = 0; i < 10; i++) {}\n", "", 0, false},
  };
  for (const Case& c : cases) {
    gpgpu::LoopSteps steps = gpgpu::literalLoopSteps(c.body, c.prelude);
    EXPECT_EQ(steps.literal, c.literal) << c.body;
    if (c.steps) {
      EXPECT_EQ(steps.steps, c.steps) << c.body;
    }
  }
  // Nested loops multiply: more than either alone.
  EXPECT_GT(gpgpu::literalLoopSteps(cases[1].body, "").steps, 30u);
  EXPECT_EQ(gpgpu::loopCapProblem({5, true}, 0), "");
}

// Names a kernel may not take, each refused by the same sentence pattern.
TEST(Rules, NamesAKernelCannotDeclare) {
  EXPECT_EQ(gpgpu::nameProblem("x"), "");
  for (const char* name : {"", "1x", "gl_x", "a__b", "for", "location", "texture", "x-y"}) {
    EXPECT_NE(gpgpu::nameProblem(name), "") << name;
  }
  EXPECT_NE(misuseOf([] { gpgpu::checkKernelNames({"x", "x"}, {}, {}); }), "no error");
  EXPECT_EQ(misuseOf([] {
              gpgpu::checkKernelNames({"x"}, {{"n", ParamType::INT}}, {"y"});
            }),
            "no error");
}

// Each enum's names, in order, and the one sentence that refuses any other.
TEST(Rules, EnumNamesAndTheirRefusal) {
  EXPECT_EQ(gpgpu::glApiNames(), (std::vector<std::string>{"compat", "core", "gles"}));
  EXPECT_EQ(gpgpu::elementNames(), (std::vector<std::string>{"float32", "float16", "uint8"}));
  EXPECT_EQ(gpgpu::paramTypeNames(),
            (std::vector<std::string>{"float", "vec2", "vec3", "vec4", "int"}));
  for (const std::string& name : gpgpu::glApiNames()) {
    EXPECT_EQ(gpgpu::glApiName(gpgpu::glApiNamed(name)), name);
  }
  for (const std::string& name : gpgpu::elementNames()) {
    EXPECT_EQ(gpgpu::elementName(gpgpu::elementNamed(name)), name);
  }
  for (const std::string& name : gpgpu::paramTypeNames()) {
    EXPECT_EQ(gpgpu::typeName(gpgpu::paramTypeNamed(name)), name);
  }
  EXPECT_EQ(misuseOf([] { gpgpu::glApiNamed("es"); }),
            "'es' is not a GL API: give compat, core or gles");
  EXPECT_EQ(misuseOf([] { gpgpu::elementNamed("float64"); }),
            "'float64' is not an array element type: give float32, float16 or uint8");
  EXPECT_EQ(misuseOf([] { gpgpu::paramTypeNamed(std::string(70, 'm')); }),
            "'" + std::string(60, 'm') +
                "'... is not a parameter type: give float, vec2, vec3, vec4 or int");
}

}  // namespace
