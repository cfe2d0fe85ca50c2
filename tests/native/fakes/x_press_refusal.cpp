#include "fakes/x_press_refusal.h"

#include <dlfcn.h>

#include <atomic>

#include "platform/x11/xtest_headers.h"

namespace tessarin::testing {
namespace {
std::atomic<bool> refuse_press{false};
}

void refuse_next_key_press() { refuse_press = true; }

}  // namespace tessarin::testing

// Stands in for libXtst's function in the test program (the program's own code calls this one)
// and passes every call on to it.
extern "C" int XTestFakeKeyEvent(Display* display, unsigned int keycode, Bool is_press, unsigned long delay) {
  using Real = int (*)(Display*, unsigned int, Bool, unsigned long);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "XTestFakeKeyEvent"));
  if (is_press && tessarin::testing::refuse_press.exchange(false)) keycode = 0;
  return real(display, keycode, is_press, delay);
}
