#include "platform/x11/xtest_input_injector.h"

#include <poll.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/x11/xtest_headers.h"

#include "platform/x11/vk_keysym.h"

namespace tessarin {
namespace {

// Wheel buttons: forward (up), backward (down), left, right.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

struct ButtonFlag {
  uint32_t flag;
  unsigned button;
  bool press;
};

// In the order the desktop applies them within one record.
constexpr ButtonFlag kButtonFlags[] = {
    {kMouseLeftDown, 1, true},    {kMouseLeftUp, 1, false},  {kMouseRightDown, 3, true},
    {kMouseRightUp, 3, false},    {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
};

// An absolute coordinate 0..65535 back to a pixel of a span: exact for every span narrower
// than 65535 pixels, and never past its last pixel.
int absolute_to_pixel(int32_t a, int origin, int size) {
  double p = std::round(double(a) * size / 65535.0);
  return origin + int(std::clamp(p, 0.0, double(size - 1)));
}

}  // namespace

XTestInputInjector::XTestInputInjector(std::string display_name)
    : display_name_(std::move(display_name)) {}

XTestInputInjector::~XTestInputInjector() {
  keys_.reset();
  display_.reset();
}

Status XTestInputInjector::connect() {
  if (display_ && !display_->lost()) return {};
  keys_.reset();
  display_.reset();
  vertical_ = {};
  horizontal_ = {};

  auto opened = XDisplay::open(display_name_.empty() ? nullptr : display_name_.c_str());
  if (!opened) return fail(opened.error());
  Display* d = opened->get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
    return fail(fmt::format("the X server \"{}\" has no XTEST extension", DisplayString(d)));
  // Our input must get through while another client grabs the server; otherwise every call
  // here would wait for that grab to end.
  XTestGrabControl(d, True);
  randr_event_base_ = -1;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    randr_event_base_ = event_base;
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  }
  display_ = std::move(*opened);
  keys_ = std::make_unique<XKeyMapper>(d);
  return {};
}

void XTestInputInjector::drain_events() {
  Display* d = display_->get();
  // Announcements are rare; one poll spares the reads XPending would try on every call.
  if (XEventsQueued(d, QueuedAlready) == 0) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
  }
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    else if (randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify)
      XRRUpdateConfiguration(&event);
  }
}

int32_t XTestInputInjector::system_metric(SystemMetric metric) {
  if (!connect()) return 0;
  drain_events();
  Display* d = display_->get();
  int screen = DefaultScreen(d);
  switch (metric) {
    case SystemMetric::VirtualScreenX:
    case SystemMetric::VirtualScreenY:
      return 0;
    case SystemMetric::ScreenWidth:
    case SystemMetric::VirtualScreenWidth:
      return DisplayWidth(d, screen);
    case SystemMetric::ScreenHeight:
    case SystemMetric::VirtualScreenHeight:
      return DisplayHeight(d, screen);
  }
  return 0;
}

Result<uint32_t> XTestInputInjector::send_input(std::span<const InputRecord> records) {
  if (records.empty()) return fail("no input records to send");
  if (auto s = connect(); !s) return fail(s.error());
  drain_events();
  if (display_->lost()) return fail("X connection lost");
  uint32_t done = 0;
  for (const InputRecord& record : records) {
    auto s = std::visit([this](const auto& input) { return carry_out(input); }, record);
    if (!s) {
      if (done == 0) return fail(s.error());
      break;
    }
    ++done;
  }
  return done;
}

Status XTestInputInjector::confirm(XErrorTrap& trap) {
  auto error = trap.check();
  if (display_->lost()) return fail("X connection lost");
  if (error) return fail(std::move(*error));
  return {};
}

Status XTestInputInjector::carry_out(const MouseInput& input) {
  Display* d = display_->get();
  XErrorTrap trap(d);
  if (input.flags & kMouseMove) {
    if (input.flags & kMouseAbsolute) {
      // With or without the virtual-desk flag the span is the X screen: X has no primary
      // monitor apart from the screen that absolute coordinates could refer to.
      int screen = DefaultScreen(d);
      int x = absolute_to_pixel(input.dx, 0, DisplayWidth(d, screen));
      int y = absolute_to_pixel(input.dy, 0, DisplayHeight(d, screen));
      XTestFakeMotionEvent(d, screen, x, y, CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(d, input.dx, input.dy, CurrentTime);
    }
  }
  for (const ButtonFlag& b : kButtonFlags)
    if (input.flags & b.flag) XTestFakeButtonEvent(d, b.button, b.press, CurrentTime);
  if (input.flags & kMouseWheel) {
    // Positive amounts turn the wheel forward, away from the user: scrolling up.
    int32_t notches = vertical_.add(input.mouse_data);
    click(notches > 0 ? kWheelUp : kWheelDown, std::abs(notches));
  }
  if (input.flags & kMouseHWheel) {
    int32_t notches = horizontal_.add(input.mouse_data);
    click(notches > 0 ? kWheelRight : kWheelLeft, std::abs(notches));
  }
  return confirm(trap);
}

void XTestInputInjector::click(unsigned button, int32_t count) {
  Display* d = display_->get();
  for (int32_t i = 0; i < count; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

Status XTestInputInjector::carry_out(const KeyboardInput& input) {
  Display* d = display_->get();
  XErrorTrap trap(d);
  auto keysyms = vk_to_keysyms(input.vk, input.flags & kKeyExtended);
  if (keysyms[0] == 0) return fail(fmt::format("no X key stands for virtual key 0x{:02X}", input.vk));
  if (input.flags & kKeyUp) {
    unsigned code = keys_->release_code(keysyms);
    if (code == 0) return {};  // no key carries it, so none can be down
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    auto s = confirm(trap);
    if (s) keys_->released(code);
    return s;
  }
  auto code = keys_->press_code(keysyms);
  if (!code) return fail(code.error());
  XTestFakeKeyEvent(d, *code, True, CurrentTime);
  auto s = confirm(trap);
  if (!s) keys_->released(*code);  // a spare bound for this press must not stay bound
  return s;
}

std::unique_ptr<InputInjector> make_input_injector() { return std::make_unique<XTestInputInjector>(); }

}  // namespace tessarin
