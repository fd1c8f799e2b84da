#include <chrono>

#include "gl/entry.h"
#include "lib/kernel.h"
#include "lib/settle.h"
#include "rules/calls.h"

namespace gpgpu {
namespace {

[[noreturn]] void misuse(const std::string& line) { throw Error(ErrorKind::MISUSE, line); }

// The entry points of a kernel's context, which the call that reached here
// has checked (Kernel::gl) and whose arrays hold it.
const GlEntries& entriesOf(const std::weak_ptr<GlState>& gl) { return gl.lock()->entries; }

// Copies every texel of `from` into `to`, a pair of one size and format
// (checkSwappable's): exact, the padding and the alpha of an RGB array
// stored as RGBA included. The framebuffers' bindings are left to the next
// draw, which binds its own.
void copyTexels(const Array& from, const Array& to) {
  const GlState& gl = from.Framebuffer::gl();
  const GlEntries& e = gl.entries;
  requireGl(gl, e.blitFramebuffer != nullptr,
            gl.api == GlApi::COMPAT ? "Copying an array on the GPU (GL_EXT_framebuffer_blit)"
                                    : "Copying an array on the GPU (glBlitFramebuffer)");
  e.bindFramebuffer(GL_READ_FRAMEBUFFER, from.Framebuffer::id);
  e.bindFramebuffer(GL_DRAW_FRAMEBUFFER, to.Framebuffer::id);
  e.blitFramebuffer(0, 0, from.width, from.height, 0, 0, to.width, to.height, GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
}

// Wall-clock time of GL work on one context: lap() drains the pipeline
// first, so it counts every draw issued since start() as done.
class PassClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PassClock(const GlEntries& e) : e_(e) {}
  void start() { start_ = Clock::now(); }
  Clock::duration lap() const {
    e_.finish();
    return Clock::now() - start_;
  }

 private:
  const GlEntries& e_;
  Clock::time_point start_;
};

double secondsPerPass(PassClock::Clock::duration spent, int passes) {
  return std::chrono::duration<double>(spent).count() / passes;
}
}  // namespace

double Kernel::time(Array& dest, const Arrays& inputs, const Values& values) {
  return time(Arrays{&dest}, inputs, values);
}

double Kernel::time(const Arrays& outputs, const Arrays& inputs, const Values& values,
                    const Series& series) {
  checkOutputs(outputs);
  bind(outputs, inputs);
  setValues(values);
  setPlace(outputs, {});
  if (series) return series([&] { draw(outputs); });
  const GlEntries& e = entriesOf(gl_);
  // Each pass writes the same result, so the warm-up's draws change nothing.
  settle(e, [&] { draw(outputs); });
  PassClock clock(e);
  clock.start();
  const PassClock::Clock::duration least = std::chrono::milliseconds(10);
  int passes = 0;
  PassClock::Clock::duration spent;
  do {
    ++passes;
    draw(outputs);
    spent = clock.lap();
  } while (spent < least);
  return secondsPerPass(spent, passes);
}

double Kernel::iterate(Array& dest, Array& feedback, int passes, const Arrays& inputs,
                       const std::function<bool(int)>& afterPass, bool timed) {
  return iterate(Arrays{&dest}, Arrays{&feedback}, passes, inputs, {}, afterPass, timed);
}

double Kernel::iterate(const Arrays& outputs, const Arrays& feedback, int passes,
                       const Arrays& inputs, const Values& values,
                       const std::function<bool(int)>& afterPass, bool timed, const Place& place) {
  checkPasses(passes, place.firstPass);
  if (feedback.size() != outputs.size()) {
    misuse("an iterated kernel with " + std::to_string(outputs.size()) + " outputs is given " +
           std::to_string(feedback.size()) +
           " feedback arrays (one for each output; null for one that feeds nothing back)");
  }
  checkOutputs(outputs);
  // The feedback rule speaks of the kernel's own names where it has them
  // (an array's own name may be made up, as Python's are); a kernel site's
  // outputs and inputs are its arrays.
  const std::vector<std::string> outNames = outputNames();
  auto inputName = [&](const Array& array) {
    for (std::size_t j = 0; j < inputs.size() && j < names_.size(); j++) {
      if (inputs[j] == &array) return names_[j];
    }
    return array.name;
  };
  auto like = [](const Array& array, const std::string& name) {
    return ArrayLike{name, array.shape(), array.format().element, array.edge()};
  };
  // An output's array by its name, or the kernel's name for it (Python's arrays have none).
  auto outName = [&](std::size_t i) {
    return outputs[i]->name.empty() && i < outNames.size() ? outNames[i] : outputs[i]->name;
  };
  for (std::size_t i = 0; i < outputs.size(); i++) {
    if (!feedback[i]) continue;
    if (feedback[i] == outputs[i]) {
      misuse("the kernel into '" + outName(i) + "' cannot feed its result back into '" +
             outName(i) + "' itself; give another array of the same size");
    }
    for (std::size_t o = 0; o < outputs.size(); o++) {
      if (feedback[i] == outputs[o]) {
        misuse("the kernel's output '" + outName(i) + "' feeds back into '" + outName(o) +
               "', which is also an output");
      }
    }
    // Each exchange would undo the one before: the array would follow only
    // the last of the outputs.
    for (std::size_t j = 0; j < i; j++) {
      if (feedback[j] == feedback[i]) {
        misuse("the kernel's outputs '" + outNames[j] + "' and '" + outNames[i] +
               "' both feed back into one array; each output feeds a different one");
      }
    }
    checkFeedback(like(*outputs[i], plain_ ? outputs[i]->name : outNames[i]),
                  like(*feedback[i], inputName(*feedback[i])));
    if (outputs[i]->edge() != feedback[i]->edge()) {
      misuse("the input '" + inputName(*feedback[i]) + "' has " + edgeName(feedback[i]->edge()) +
             " edges and the output '" + (plain_ ? outputs[i]->name : outNames[i]) + "' " +
             edgeName(outputs[i]->edge()) +
             "; a pass's output can only feed an input of its own edge mode");
    }
    checkSwappable(*outputs[i], *feedback[i]);
  }
  bind(outputs, inputs);
  setValues(values);
  setPlace(outputs, place);
  // A series cannot be repeated until it fills the timing clock's 10 ms as a
  // single pass is, so it is timed once on a clock finer than GLUT's.
  const GlEntries& e = entriesOf(gl_);
  PassClock clock(e);
  PassClock::Clock::duration spent{};
  auto startClock = [&] {
    if (!timed) return;
    e.finish();
    clock.start();
  };
  auto stopClock = [&] {
    if (timed) spent += clock.lap();
  };
  // The renderer compiles its code for a program at its first draws. These
  // are the first pass's own (which overwrites them), so the one-off cost
  // is not counted as a pass and the result does not change.
  if (timed) settle(e, [&] { draw(outputs); });
  // A texel a pass discards keeps the state it had, x = f(x): each fed
  // output first takes the state its feedback array holds (the initial one
  // before the first pass, the last pass's after an exchange), where it
  // would otherwise hold the state of two passes before. A kernel that
  // writes every texel pays nothing for it.
  const bool keepDiscarded = !writesEveryTexel();
  // Without a callback nothing but the passes touches GL between them: a
  // later pass keeps the program, uniforms and viewport of the one before,
  // binds only the textures the exchange moved, and sets only the pass
  // number. Where every output is exchanged, the next pass's framebuffer
  // differs and llvmpipe flushes the draw as it changes; the last pass
  // flushes as any draw does.
  bool everyFed = true;
  for (const Array* array : feedback) everyFed = everyFed && array;
  if (!afterPass) startClock();
  int pass = 1;
  for (;; pass++) {
    if (pass > 1) {
      for (std::size_t i = 0; i < outputs.size(); i++) {
        if (feedback[i]) swapArrays(*outputs[i], *feedback[i]);
      }
      if (afterPass) {
        bind(outputs, inputs);  // the units now hold the other textures
      } else {
        rebindMoved();
      }
      setPass(place.firstPass + pass - 1);
    }
    if (afterPass) startClock();
    for (std::size_t i = 0; keepDiscarded && i < outputs.size(); i++) {
      if (feedback[i]) copyTexels(*feedback[i], *outputs[i]);
    }
    if (pass == 1 || afterPass) {
      draw(outputs);
    } else {
      drawAgain(outputs, !everyFed || pass == passes);
    }
    bool goOn = true;
    if (afterPass) {
      stopClock();
      goOn = afterPass(pass);
    }
    if (!goOn || pass == passes) break;  // not pass <= passes: INT_MAX passes must end
  }
  if (!afterPass) stopClock();
  return timed ? secondsPerPass(spent, pass) : 0.0;
}

}  // namespace gpgpu
