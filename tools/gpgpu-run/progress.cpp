#include "tools/gpgpu-run/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Redraws at most this often: enough to watch, too seldom to cost the run anything.
constexpr std::chrono::milliseconds REDRAW{250};

struct State {
  bool on = false, shown = false;
  int passes = 0;
  Clock::time_point first, drawn;  // the end of the first pass, the last redraw
} state;

// 42 s, 3 min 05 s, 2 h 07 min.
void formatTime(char* text, std::size_t size, double seconds) {
  long s = long(seconds + 0.5);
  if (s < 60) {
    std::snprintf(text, size, "%ld s", s);
  } else if (s < 3600) {
    std::snprintf(text, size, "%ld min %02ld s", s / 60, s % 60);
  } else {
    std::snprintf(text, size, "%ld h %02ld min", s / 3600, s / 60 % 60);
  }
}

}  // namespace

bool startProgress(int passes) {
  state = State{};
  state.on = passes > 1 && isatty(STDERR_FILENO);
  state.passes = passes;
  return state.on;
}

void showProgress(int pass) {
  if (!state.on) return;
  Clock::time_point now = Clock::now();
  // The first pass is shown at once, so that any run at a terminal says
  // what it is doing. Its time holds the shader's compile, so the rate is
  // counted from its end.
  if (pass == 1) state.first = now;
  if (pass > 1 && now - state.drawn < REDRAW) return;
  state.drawn = now;
  double seconds = std::chrono::duration<double>(now - state.first).count();
  char rate[96] = "";
  if (pass > 1 && seconds > 0) {
    double perSecond = (pass - 1) / seconds;
    char left[32];
    formatTime(left, sizeof left, (state.passes - pass) / perSecond);
    std::snprintf(
        rate, sizeof rate,
        perSecond < 100 ? ", %.2g passes a second, %s left" : ", %.0f passes a second, %s left",
        perSecond, left);
  }
  // \r and the erase to the end of the line redraw it in place.
  std::fprintf(stderr, "\rgpgpu-run: pass %d of %d%s\033[K", pass, state.passes, rate);
  state.shown = true;
}

void hideProgress() {
  if (!state.shown) return;
  std::fputs("\r\033[K", stderr);
  state.shown = false;
}

void endProgress() {
  hideProgress();
  state.on = false;
}
