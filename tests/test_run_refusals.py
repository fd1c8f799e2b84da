"""What gpgpu-run refuses: bad and hostile inputs and outputs, misuse of its options;
a refused run leaves every file as it was."""

import os
import re
import stat

import numpy as np

from run_fixture import RunFixture, cases, read_bytes

class Scratch:
    """The scratch folder as the tables name it: DIR, which each test replaces with its own."""
    dir = "DIR"

    @staticmethod
    def path(name):
        return "DIR/" + name


def bad_input_table(d):
    good = d.path("good.npy")
    out = d.path("existing.npy")
    kernel = ["-k", " gl_FragColor = texture2D(p, location);\n"]
    standard = ["p=" + good, "-o", "res=" + out] + kernel
    cases = [
        ("unknown option", standard + ["--bogus"], r"not expected: --bogus"),
        ("missing value", ["p=" + good] + kernel + ["-o"], r"--output: 1 required"),
        ("no output", ["p=" + good] + kernel, r"--output is required"),
        ("no kernel", ["p=" + good, "-o", "res=" + out], r"--kernel or --kernel-file"),
        ("not NAME=PATH", [good, "-o", "res=" + out] + kernel, r"is not NAME=PATH\.npy"),
        ("not an identifier", ["2p=" + good, "-o", "res=" + out] + kernel,
         r"'2p' is not a GLSL identifier"),
        ("gl_ prefix", ["gl_p=" + good, "-o", "res=" + out] + kernel, r"reserved \(gl_ prefix\)"),
        ("location", ["p=" + good, "-o", "location=" + out] + kernel,
         r"output 'location=.*': the output name 'location' is the kernel's own: the texel's "
         r"coordinate for sampling the kernel's arrays$"),
        ("main", ["main=" + good, "-o", "res=" + out] + kernel, r"'main' is a reserved"),
        ("name twice", ["p=" + good, "p=" + good, "-o", "res=" + out] + kernel,
         r"the name 'p' is given twice \(as two inputs\)$"),
        ("scale clash", ["p=" + good, "pScale=" + good, "-o", "res=" + out] + kernel,
         r"the input name 'pScale' clashes with the scale uniform of the input 'p'$"),
        ("name too long", ["n" * 201 + "=" + good, "-o", "res=" + out] + kernel,
         r"the input name 'n{40}'\.\.\. is too long"),
        ("missing file", ["p=" + d.path("nope.npy"), "-o", "res=" + out] + kernel,
         r"nope\.npy': no such file"),
        ("a folder", ["p=" + d.dir, "-o", "res=" + out] + kernel, r"': not a regular file"),
        ("not .npy", ["p=" + d.path("text.npy"), "-o", "res=" + out] + kernel,
         r"text\.npy': not a \.npy file"),
        ("truncated", ["p=" + d.path("truncated.npy"), "-o", "res=" + out] + kernel,
         r"truncated: its header gives 64 bytes of data, the file holds 59"),
        ("header disagrees", ["p=" + d.path("longer.npy"), "-o", "res=" + out] + kernel,
         r"its header gives 64 bytes of data, the file holds 68"),
        ("absurd header length", ["p=" + d.path("absurd-header.npy"), "-o", "res=" + out] + kernel,
         r"header length \d+ is absurd"),
        ("absurd shape", ["p=" + d.path("absurd-shape.npy"), "-o", "res=" + out] + kernel,
         r"absurd"),
        # Dtypes, shapes and byte orders the library has no array for, in its sentences.
        ("int32", ["p=" + d.path("int32.npy"), "-o", "res=" + out] + kernel,
         r"dtype '<i4': 'int32' is not an array element type: give float32, float16 or uint8 "
         r"\(float64 is read as float32\)$"),
        ("int64", ["p=" + d.path("int64.npy"), "-o", "res=" + out] + kernel,
         r"int64\.npy': dtype '<i8': 'int64' is not an array element type: give float32, "
         r"float16 or uint8"),
        ("complex", ["p=" + d.path("complex.npy"), "-o", "res=" + out] + kernel,
         r"dtype '<c8': 'complex64' is not an array element type"),
        ("big-endian", ["p=" + d.path("big-endian.npy"), "-o", "res=" + out] + kernel,
         r"big-endian data \('>f4'\) is not supported"),
        ("big-endian float16", ["p=" + d.path("big-endian-half.npy"), "-o", "res=" + out]
         + kernel, r"big-endian data \('>f2'\) is not supported$"),
        ("Fortran order", ["p=" + d.path("fortran.npy"), "-o", "res=" + out] + kernel,
         r"Fortran order is not supported"),
        ("five channels", ["p=" + d.path("five-channels.npy"), "-o", "res=" + out] + kernel,
         r"five-channels\.npy': shape \(2, 2, 5\) cannot map to texels: give \(N,\), \(H, W\) "
         r"or \(H, W, C\) with C from 1 to 4$"),
        ("0-d", ["p=" + d.path("0-d.npy"), "-o", "res=" + out] + kernel,
         r"shape \(\) cannot map to texels"),
        ("an output type that is no element", standard + ["-o", "r=" + out + "2:int8"],
         r"output 'r=.*existing\.npy2:int8': 'int8' is not an array element type: give "
         r"float32, float16 or uint8$"),
        ("a picture of one dimension", ["p=" + d.path("line.npy"), "-o", "res=" + out,
                                        "--png", out + ".png"] + kernel,
         r"--png: a picture needs rows, and the one-dimensional shape \(8,\) has none of its "
         r"own: give the array the shape \(H, W\) or \(H, W, C\) of its picture$"),
        ("frames of one dimension", ["p=" + d.path("line.npy"), "-o", "res=" + out,
                                     "--frames", d.dir] + kernel,
         r"--frames: a picture needs rows, and the one-dimensional shape \(8,\) has none"),
        ("bad size", standard + ["--size", "3by4"], r"--size '3by4' is not WxH"),
        ("missing kernel file", ["p=" + good, "-o", "res=" + out, "-f", d.path("none.glsl")],
         r"kernel file '.*none\.glsl' cannot be read \(no such file\)"),
        ("output folder missing", ["p=" + good, "-o", "res=" + d.path("no/where.npy")] + kernel,
         r"its folder '.*/no' does not exist"),
        ("larger than GL allows", ["p=" + d.path("too-wide.npy"), "-o", "res=" + out] + kernel,
         r"input 'p' is 16385x1 texels; this OpenGL's GL_MAX_TEXTURE_SIZE is \d+"),
        ("param not NAME=V", standard + ["--param", "a"], r"--param 'a' is not NAME=VALUE$"),
        ("param not a number", standard + ["--param", "a=1.5x"],
         r"--param 'a=1\.5x': '1\.5x' is not a number$"),
        ("param value left out", standard + ["--param", "a=1,,2"], r"'a=1,,2': '' is not a number$"),
        ("param blank", standard + ["--param", "a= 1"], r"' 1' is not a number$"),
        ("param five values", standard + ["--param", "a=1,2,3,4,5"],
         r"--param 'a=1,2,3,4,5': the parameter 'a' is given 5 numbers; a parameter takes 1 "
         r"to 4 \(an int or float, vec2, vec3 or vec4\)$"),
        ("param beyond float32", standard + ["--param", "a=1e39"],
         r"--param 'a=1e39': the parameter 'a' is given 1e\+39, beyond float32's range$"),
        # Beyond double's range too: as Python's 10**400 is refused, not an infinity.
        ("param beyond double", standard + ["--param", "a=-2.5e400"],
         r"--param 'a=-2\.5e400': the parameter 'a' is given -2\.5e\+400, beyond float32's "
         r"range$"),
        ("param-int not whole", standard + ["--param-int", "n=1.5"],
         r"--param-int 'n=1\.5': the parameter 'n' is an int and is given 1\.5, not a whole "
         r"number$"),
        ("param-int vector", standard + ["--param-int", "n=1,2"],
         r"--param-int 'n=1,2': the parameter 'n' is an int of 1 number and is given 2$"),
        ("param name", standard + ["--param", "2a=1"],
         r"--param '2a=1': the parameter name '2a' is not a GLSL identifier"),
        ("param keyword", standard + ["--param-int", "float=1"],
         r"--param-int 'float=1': the parameter name 'float' is a reserved GLSL word$"),
        ("param twice", standard + ["--param", "a=1", "--param-int", "a=2"],
         r"the name 'a' is given twice \(as two parameters\)$"),
        ("param named as an array", standard + ["--param", "p=1"],
         r"the name 'p' is given twice \(as an input and a parameter\)$"),
        ("input clashes with out_NAME", ["out_res=" + good] + standard,
         r"the input name 'out_res' clashes with the output 'res', which the body writes by "
         r"that name$"),
        ("two outputs, one file", standard + ["-o", "other=" + out],
         r"output '.*existing\.npy' is also the file of another output$"),
        ("gl_FragData past the output", ["p=" + good, "-o", "res=" + out, "-k",
                                         " gl_FragData[1] = texture2D(p, location);"],
         r"the kernel body writes gl_FragData\[1\], past its 1 output$"),
        ("gl_FragData past two outputs", ["p=" + good, "-o", "a=" + out, "-o", "b=" + out + "2",
                                          "-k", " out_a = vec4(1.0);\n gl_FragData [ 0x2 ] = "
                                          "vec4(0.0); // gl_FragData[1]"],
         r"the kernel body writes gl_FragData\[2\], past its 2 outputs$"),
        ("--png-output is no output", standard + ["--png-output", "p"],
         r"--png-output 'p' is not the name of an output$"),
        ("edges not NAME=MODE", standard + ["--edges", "wrap"], r"--edges 'wrap' is not NAME=MODE$"),
        ("edges of no input", standard + ["--edges", "res=wrap"],
         r"--edges 'res=wrap': 'res' is not the name of an input$"),
        ("edges twice", standard + ["--edges", "p=wrap", "--edges", "p=zero"],
         r"--edges 'p=zero': the edges of 'p' are given twice$"),
        ("--resample of no input", standard + ["--resample", "res"],
         r"--resample 'res' is not the name of an input$"),
        ("--png with no output", ["p=" + good, "--reduce", "sum", "--png", out] + kernel,
         r"--png needs an output \(-o NAME=PATH\.npy\)$"),
        # A picture's extension says what the file holds; other names (.npy2, .glsl) take
        # either kind of file.
        ("an output named as a PNG", ["p=" + good, "-o", "res=" + d.path("out.png")] + kernel,
         r"output '.*/out\.png' names a PNG picture, and what is written there is \.npy "
         r"values: give the path a \.npy name; --png PATH\.png writes the picture$"),
        ("an output named as a JPEG", standard + ["-o", "other=" + d.path("OUT.JPEG")],
         r"output '.*/OUT\.JPEG' names a JPEG picture, and what is written there is \.npy"),
        ("an output named as a TIFF", ["p=" + good, "-o", d.path("out.tif")] + kernel,
         r"output '.*/out\.tif' names a TIFF picture"),
        ("--png named as a JPEG", standard + ["--png", d.path("p.jpg")],
         r"--png '.*/p\.jpg' names a JPEG picture, and what is written is a PNG: give the "
         r"path a \.png name$"),
        ("--png named as a WebP", standard + ["--png", d.path("p.webp")],
         r"--png '.*/p\.webp' names a WebP picture"),
        ("--reduce of two inputs as they stand", ["p=" + good, "q=" + good, "--reduce", "max"],
         r"--reduce with no kernel reduces one input as it stands, and 2 are given$"),
        ("an output with no kernel", ["p=" + good, "-o", "res=" + out, "--reduce", "sum"],
         r"give the kernel body with --kernel or --kernel-file"),
        # The mistakes every front end refuses in the same words: the library's sentence,
        # after only the option it came in.
        ("a reserved word as a name", ["float=" + good, "-o", "res=" + out] + kernel,
         r"input 'float=.*': the input name 'float' is a reserved GLSL word$"),
        ("a parameter named as a scale uniform", standard + ["x=" + good, "--param", "xScale=1"],
         r"the parameter name 'xScale' clashes with the scale uniform of the input 'x'$"),
        ("a parameter named as the pass", standard + ["--param-int", "passNumber=1"],
         r"--param-int 'passNumber=1': the parameter name 'passNumber' is the kernel's own: "
         r"the number of the pass$"),
        ("an int out of range", standard + ["--param-int", "n=2147483648"],
         r"--param-int 'n=2147483648': the parameter 'n' is an int and is given 2147483648, "
         r"beyond int's range \(-2147483648 to 2147483647\)$"),
        ("an unknown edge", standard + ["--edges", "p=bounce"],
         r"--edges 'p=bounce': 'bounce' is not an edge mode: give clamp, wrap, mirror or zero$"),
        ("an unknown reduction", standard + ["--reduce", "mean"],
         r"--reduce 'mean' is not a reduction: give sum, min or max$"),
        ("mismatched grids", standard + ["q=" + d.path("small.npy")],
         r"the input 'q' is on a 1x1 texel grid and the output 'res' on 2x2; a pass reads "
         r"inputs of its outputs' grid unless it resamples them: name 'q' for resampling to "
         r"sample it over the output \(nearest texel\) \(--resample q\)$"),
        ("nine outputs", ["p=" + good, "-k", " out_a = vec4(1.0);"]
         + sum((["-o", "%s=%s%s" % (o, out, o)] for o in "abcdefghi"), []),
         r"the kernel has 9 outputs; this OpenGL draws 8 at once \(GL_MAX_DRAW_BUFFERS\)$"),
        ("an output that is also an input", ["p=" + good, "-o", "p=" + out] + kernel,
         r"the name 'p' is given twice \(as an input and an output\)$"),
    ]
    cases = [(name, args, message, None) for name, args, message in cases] + [
        # --show is refused before any input is read: this one does not exist.
        ("--show with no display", ["p=" + d.path("nope.npy"), "-o", "res=" + out, "--show"]
         + kernel, r"--show: no display to show the result on: set DISPLAY, or run under a "
                   r"virtual X server", {"DISPLAY": None}),
        ("--show on an unreachable display", standard + ["--show"],
         r"--show: cannot open display ':9999'", {"DISPLAY": ":9999"}),
        ("no headless OpenGL", standard,
         r"no headless OpenGL: GPGPU_EGL_DEVICE='9' is not 'surfaceless' or the index",
         {"GPGPU_EGL_DEVICE": "9"}),
        # The API asked for is the one a machine that cannot give it names.
        ("no headless OpenGL ES", standard + ["--gl-api", "gles"],
         r"no headless OpenGL ES 3: GPGPU_EGL_DEVICE='9' is not 'surfaceless' or the index",
         {"GPGPU_EGL_DEVICE": "9"}),
        ("an unknown GL API", standard + ["--gl-api", "GLES"],
         r"--gl-api 'GLES' is not a GL API: give compat, core or gles$", None),
        ("an unknown GL API for --gl-info", ["--gl-info", "--gl-api", "vulkan"],
         r"--gl-api 'vulkan' is not a GL API: give compat, core or gles$", None),
        ("GPGPU_GL_API naming no API", standard,
         r"GPGPU_GL_API='vulkan' is not a GL API: give compat, core or gles$",
         {"GPGPU_GL_API": "vulkan"}),
        # Before the display is looked at: the window's GL is the compatibility profile.
        ("--gl-api core with --show", standard + ["--show", "--gl-api", "core"],
         r"--gl-api core with --show: the window's GL is OpenGL \(compatibility profile\); "
         r"a context of OpenGL 3.3 core profile is headless$", {"DISPLAY": None}),
        ("--gl-api gles with --show", standard + ["--gl-api", "gles", "--show"],
         r"--gl-api gles with --show: the window's GL is ", {"DISPLAY": None}),
        ("--gl-info with an input", ["--gl-info", "p=" + good],
         r"--gl-info prints the GL a run would get and runs nothing: give it alone or with "
         r"--gl-api, without inputs$", None),
        ("--gl-info with a run's option", ["--gl-info", "--gl-api", "core", "-o", "res=" + out],
         r"give it alone or with --gl-api, without --output$", None),
        ("--gl-info with --show", ["--show", "--gl-info"], r"without --show$", None),
        ("no inputs and no --gl-info", ["--gl-api", "core"] + kernel,
         r"'inputs is required' \(see --help\)$", None),
    ]
    return cases


def misuse_table(d):
    good = d.path("p.npy")
    out = d.path("existing.npy")
    many = ["p%d=%s" % (i, good) for i in range(200)]
    cases = [
        # (name, arguments, status, the one line on standard error)
        ("reads its own output", ["p=" + good, "-o", "res=" + out, "-k",
                                  " gl_FragColor = texture2D(res, location) + 1.0;\n"], 2,
         "the kernel into 'res' samples 'res' itself; a pass cannot read the array it "
         "writes (read a copy of it instead)"),
        ("empty body", ["p=" + good, "-o", "res=" + out, "-k", " \n"], 2,
         "the kernel body is empty"),
        ("writes nothing", ["p=" + good, "-o", "res=" + out, "-k",
                            " vec4 v = texture2D(p, location); // gl_FragColor = v;\n"], 2,
         "the kernel body never writes gl_FragColor (outside comments), so every texel of "
         "the result would be 0"),
        ("more inputs than texture units", many + ["-o", "res=" + out, "-k",
                                                   " gl_FragColor = texture2D(p199, location);"],
         2, "the kernel has 200 inputs; a pass on this OpenGL samples at most 32 arrays "
            "(GL_MAX_TEXTURE_IMAGE_UNITS)"),
        ("an output on another grid than its input",
         ["p=" + good, "-o", "res=" + out, "--size", "1x2", "-k",
          " gl_FragColor = texture2D(p, location);"], 2,
         "the output 'res' is on a 1x2 texel grid and its input 'p' on 2x2; a pass writes outputs "
         "of its inputs' grid: give an output on 2x2, or name 'p' for resampling to sample it "
         "over the output (nearest texel) (--size, or --resample)"),
        ("--glsl on the core profile",
         ["p=" + good, "-o", "res=" + out, "--gl-api", "core", "--glsl", "1.30", "-k",
          " gl_FragColor = texture2D(p, location);"], 2,
         "the kernel asks for GLSL '1.30'; a kernel's GLSL is chosen on the compatibility "
         "profile only, and OpenGL 3.3 core profile kernels are GLSL 3.30"),
        ("--glsl naming no version",
         ["p=" + good, "-o", "res=" + out, "--glsl", "1.2", "-k",
          " gl_FragColor = texture2D(p, location);"], 2,
         "'1.2' is not a GLSL version a kernel may ask for: give 1.10, 1.30, 1.40, 1.50, 3.30, "
         "4.00, 4.10, 4.20, 4.30, 4.40, 4.50, 4.60 or newest"),
        ("output GL cannot allocate", ["p=" + good, "-o", "res=" + out, "--size", "12288x8192",
                                       "--resample", "p",
                                       "-k", " gl_FragColor = texture2D(p, location);"], 1,
         "OpenGL cannot make the array 'res' (12288x8192 texels, 1536.0 MiB): the renderer "
         "is out of memory (GL_OUT_OF_MEMORY)"),
    ]
    return cases


def hostile_table(d):
    good = d.path("p.npy")
    out = d.path("existing.npy")
    fifo = d.path("fifo")
    kernel = ["-k", " gl_FragColor = texture2D(p, location);"]
    standard = ["p=" + good] + kernel
    cases = [
        ("a character device as output", standard + ["-o", "r=/dev/null"],
         r"output '/dev/null' exists and is not a regular file"),
        ("a FIFO as output", standard + ["-o", "r=" + fifo], r"output '.*fifo' exists and is "
                                                              r"not a regular file"),
        ("a link to standard output", standard + ["-o", "r=" + d.path("to-stdout.npy")],
         r"exists and is not a regular file"),
        ("a FIFO as --png", standard + ["-o", "r=" + out, "--png", fifo],
         r"--png '.*fifo' exists and is not a regular file"),
        ("--png is the output", standard + ["-o", "r=" + out, "--png", out],
         r"--png '.*existing\.npy' is the output file itself"),
        ("--png is the output through a link", standard + ["-o", "r=" + out, "--png",
                                                          d.path("link.npy")],
         r"is the output file itself"),
        ("--png is an input", standard + ["-o", "r=" + out, "--png", good],
         r"--png '.*/p\.npy' would replace input 'p', which the run reads"),
        ("--png is an input through a link",
         standard + ["-o", "r=" + out, "--png", d.path("to-p.npy")],
         r"--png '.*/to-p\.npy' would replace input 'p', which the run reads"),
        ("--png is an input through a hard link",
         standard + ["-o", "r=" + out, "--png", d.path("hard-p.npy")],
         r"--png '.*/hard-p\.npy' would replace input 'p', which the run reads"),
        ("the output is the kernel file",
         ["p=" + good, "-o", "r=" + d.path("k.glsl"), "-f", d.path("k.glsl")],
         r"output '.*/k\.glsl' would replace the kernel file, which the run reads"),
        ("--png is the prelude file",
         standard + ["-o", "r=" + out, "--prelude-file", d.path("pre.glsl"), "--png",
                     d.path("pre.glsl")],
         r"--png '.*/pre\.glsl' would replace the prelude file, which the run reads"),
        ("a name past NAME_MAX", standard + ["-o", "r=" + d.path("n" * 256)],
         r"output '[^']{200}'\.\.\.: its name is 256 bytes, more than the 255 a file name "
         r"may have"),
        ("a --png name past NAME_MAX", standard + ["-o", "r=" + out, "--png", "m" * 256],
         r"--png 'm{200}'\.\.\.: its name is 256 bytes"),
        ("a folder name past NAME_MAX", standard + ["-o", "r=" + "f" * 256 + "/r.npy"],
         r"output 'f{200}'\.\.\.: a folder's name in its path is more than the 255 bytes"),
        ("a dangling link into no folder", standard + ["-o", "r=" + d.path("to-nowhere.npy")],
         r"output '.*/to-nowhere\.npy': its folder '.*/no' does not exist"),
        ("a loop of links", standard + ["-o", "r=" + d.path("loop-a")],
         r"output '.*/loop-a' cannot be examined \(Too many levels of symbolic links\)"),
        ("a FIFO as kernel file", ["p=" + good, "-o", "r=" + out, "-f", fifo],
         r"kernel file '.*fifo' cannot be read \(not a regular file\)"),
        ("a FIFO as prelude file", standard + ["-o", "r=" + out, "--prelude-file", fifo],
         r"prelude file '.*fifo' cannot be read"),
        ("a FIFO as input", ["p=" + fifo, "-o", "r=" + out] + kernel, r"not a regular file"),
        ("--size wraps", standard + ["-o", "r=" + out, "--size", "4294967297x1"],
         r"--size '4294967297x1' is not WxH"),
        ("--size with a blank", standard + ["-o", "r=" + out, "--size", " 2x2"], r"is not WxH"),
        ("--size with a blank inside", standard + ["-o", "r=" + out, "--size", "2x 2"],
         r"is not WxH"),
        ("--size with signs", standard + ["-o", "r=" + out, "--size", "+2x+2"], r"is not WxH"),
        ("version 1.9", ["p=" + d.path("minor9.npy"), "-o", "r=" + out] + kernel,
         r"unsupported \.npy format version 1\.9"),
        ("(16) is not a tuple", ["p=" + d.path("no-comma.npy"), "-o", "r=" + out] + kernel,
         r"header 'shape' \(N\) is not a tuple \(N,\)"),
        ("escapes in the header", ["p=" + d.path("escape.npy"), "-o", "r=" + out] + kernel,
         r"'\\x1b\[31m<i4\\n' is not an array element type: give float32, float16 or uint8"),
        ("a 64 GiB input", ["p=" + d.path("huge.npy"), "-o", "r=" + out] + kernel,
         r"input 'p' is 65536x65536 texels; this OpenGL's GL_MAX_TEXTURE_SIZE is 16384"),
        ("a kernel file name with control bytes",
         ["p=" + good, "-o", "r=" + out, "-f", d.path("\x1b]0;x\x07")],
         r"kernel file '.*\\x1b\]0;x\\x07' cannot be read"),
        ("a kernel file name with a backslash and UTF-8",
         ["p=" + good, "-o", "r=" + out, "-f", d.path("a\\b\u00e9")],
         r"kernel file '.*/a\\x5cb\\xc3\\xa9' cannot be read \(no such file\)"),
        ("a kernel file name past the quoted length",
         ["p=" + good, "-o", "r=" + out, "-f", d.path("n" * 250)],
         r"kernel file '[^']{200}'\.\.\. cannot be read"),
    ]
    return cases


BAD_INPUTS = bad_input_table(Scratch)
# (name, arguments, status, the one line on standard error)
MISUSE = misuse_table(Scratch)
HOSTILE = hostile_table(Scratch)


class TestRefusals(RunFixture):
    """Each mistake refused with its own sentence, before anything is written."""

    def here(self, args):
        """The table's arguments in this test's scratch folder."""
        return [a.replace("DIR", self.dir) for a in args]

    def bad_files(self):
        """Files that no run may accept, by name."""
        good = np.arange(16, dtype=np.float32).reshape(2, 2, 4)
        npy = self.save("good.npy", good)
        with open(npy, "rb") as f:
            raw = f.read()
        files = {
            "text.npy": b"just some text\n",
            "truncated.npy": raw[:-5],
            "longer.npy": raw + b"\0\0\0\0",
            "absurd-header.npy": b"\x93NUMPY\x02\x00\xf0\xff\xff\xff{}",
        }
        # A header naming a shape that needs absurd memory, with numpy's own padding.
        header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1099511627776, 1099511627776, 4), }"
        header = header.ljust(117) + "\n"
        files["absurd-shape.npy"] = b"\x93NUMPY\x01\x00" + bytes([len(header), 0]) + header.encode()
        for name, content in files.items():
            with open(self.path(name), "wb") as f:
                f.write(content)
        self.save("int32.npy", np.arange(8, dtype=np.int32))
        self.save("big-endian.npy", np.arange(8, dtype=">f4"))
        self.save("fortran.npy", np.asfortranarray(np.arange(24, dtype=np.float32).reshape(2, 3, 4)))
        self.save("five-channels.npy", np.zeros((2, 2, 5), np.float32))
        self.save("int64.npy", np.arange(8, dtype=np.int64))
        self.save("complex.npy", np.zeros(8, np.complex64))
        self.save("0-d.npy", np.float32(1))
        self.save("big-endian-half.npy", np.arange(8, dtype=">f2"))
        self.save("line.npy", np.zeros(8, np.float32))
        self.save("small.npy", np.zeros((1, 1, 4), np.float32))
        self.save("too-wide.npy", np.zeros((1, 16385, 4), np.float32))
        return npy

    @cases("name, args, message, env", BAD_INPUTS)
    def test_bad_inputs(self, name, args, message, env):
        self.bad_files()
        out = self.path("existing.npy")
        args = self.here(args)
        before = b"an earlier result that must survive"
        with open(out, "wb") as f:
            f.write(before)
        result = self.run_tool(*args, env=env)
        err = result.stderr.decode()
        assert result.returncode == 2, err
        assert err.count("\n") == 1, err
        assert re.search("^gpgpu-run: .*" + message, err)
        with open(out, "rb") as f:
            assert f.read() == before
        self.assert_no_temporary()

    @cases("name, args, status, line", MISUSE)
    def test_misuse_is_refused(self, name, args, status, line):
        self.save("p.npy", np.ones((2, 2, 4), np.float32))
        out = self.path("existing.npy")
        args, line = self.here(args), line.replace("DIR", self.dir)
        self.earlier_output()
        result = self.run_tool(*args)
        assert result.stderr.decode() == "gpgpu-run: " + line + "\n"
        assert (result.returncode, result.stdout) == (status, b"")
        self.assert_untouched(out)
        self.assert_no_temporary()

    def hostile_files(self):
        """The files the hostile cases name."""
        good = self.save("p.npy", np.ones((2, 2, 4), np.float32))
        out = self.path("existing.npy")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        os.symlink("/proc/self/fd/1", self.path("to-stdout.npy"))
        raw = read_bytes(good)

        def npy(header, data=b""):
            header = header.ljust(117) + "\n"
            return b"\x93NUMPY\x01\x00" + bytes([len(header), 0]) + header.encode() + data
        files = {
            "minor9.npy": b"\x93NUMPY\x01\x09" + raw[8:],
            "no-comma.npy": npy("{'descr': '<f4', 'fortran_order': False, 'shape': (16), }",
                                bytes(64)),
            "escape.npy": npy("{'descr': '\x1b[31m<i4\n', 'fortran_order': False, 'shape': (4,), }"),
        }
        for name, content in files.items():
            with open(self.path(name), "wb") as f:
                f.write(content)
        # 64 GiB that the file system does not hold: refused before anything is read.
        with open(self.path("huge.npy"), "wb") as f:
            f.write(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (65536, 65536, 4), }"))
            f.truncate(128 + 65536 * 65536 * 16)
        kernel = ["-k", " gl_FragColor = texture2D(p, location);"]
        # Files the run reads, under other names: a link, a hard link, and the text files.
        os.symlink(good, self.path("to-p.npy"))
        os.link(good, self.path("hard-p.npy"))
        for name in ("k.glsl", "pre.glsl"):
            with open(self.path(name), "w") as f:
                f.write(kernel[1] if name == "k.glsl" else "const float k = 1.0;\n")
        os.symlink(self.path("no/r.npy"), self.path("to-nowhere.npy"))
        os.symlink("loop-b", self.path("loop-a"))
        os.symlink("loop-a", self.path("loop-b"))
        os.symlink(out, self.path("link.npy"))

    @cases("name, args, message", HOSTILE)
    def test_hostile_inputs_and_outputs(self, name, args, message):
        self.hostile_files()
        out, fifo = self.path("existing.npy"), self.path("fifo")
        args = self.here(args)
        self.earlier_output()
        os.chmod(out, 0o600)
        before = self.files_now()
        result = self.run_tool(*args, timeout=20)
        err = result.stderr.decode()
        assert result.returncode == 2, err
        assert err.count("\n") == 1, err
        assert re.search("^gpgpu-run: .*" + message, err)
        assert self.files_now() == before
        self.assert_untouched(out)
        assert os.stat(out).st_mode & 0o777 == 0o600
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
        self.assert_no_temporary()

