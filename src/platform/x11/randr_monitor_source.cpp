// MonitorSource over RandR 1.5 monitors: the server's monitor list in its own order, each with
// the current mode of its first output and the name from that output's EDID. A monitor made
// without outputs (xrandr --setmonitor ... none) is its own area of the screen: its size is its
// geometry and it has no EDID name.
#include "platform/x11/x11_headers.h"

#include <fmt/format.h>

#include <memory>

#include "platform/display_monitor.h"
#include "platform/x11/edid.h"
#include "platform/x11/randr_monitors.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_error_trap.h"
#include "platform/x11/x_unique.h"

namespace tessarin {
namespace {

using MonitorList = XUnique<XRRMonitorInfo, XRRFreeMonitors>;
using ScreenResources = XUnique<XRRScreenResources, XRRFreeScreenResources>;
using OutputInfo = XUnique<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcInfo = XUnique<XRRCrtcInfo, XRRFreeCrtcInfo>;

// Looks the EDID atom up with only_if_exists set, so a server where no output has ever published
// EDID yields None and no name. The request reads 64 32-bit units from offset 0 and needs
// byte-format data; the item count is then the byte count handed to the parser.
std::optional<std::string> output_name_from_edid(Display* display, RROutput output) {
  Atom edid_atom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
  if (edid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  // Errors raised by the property request land in this trap and are checked before any returned
  // data is used.
  XErrorTrap trap(display);
  // 256 bytes: the base block and one extension are more than the name needs.
  const int status = XRRGetOutputProperty(display, output, edid_atom, 0, 64, False, False, AnyPropertyType,
                                          &type, &format, &items, &after, &raw);
  // Wrapping the buffer before the checks frees it on every return path, including the failing
  // ones.
  XUnique<unsigned char> data(raw);
  if (trap.check() || status != Success || format != 8 || !data) return std::nullopt;
  return edid_monitor_name({data.get(), items});
}

// The size of the mode the output's CRTC shows, turned with the CRTC.
std::optional<std::pair<uint32_t, uint32_t>> output_mode_size(Display* display, XRRScreenResources* res,
                                                              RROutput output) {
  // An output with no CRTC or a CRTC with no mode has no size. Otherwise the mode id is searched
  // linearly in the screen resources. For example, a 1920×1080 mode on a CRTC rotated by 90 or 270
  // degrees answers 1080×1920.
  OutputInfo info(XRRGetOutputInfo(display, res, output));
  if (!info || info->crtc == None) return std::nullopt;
  CrtcInfo crtc(XRRGetCrtcInfo(display, res, info->crtc));
  if (!crtc || crtc->mode == None) return std::nullopt;
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& mode = res->modes[i];
    if (mode.id != crtc->mode) continue;
    const bool turned = crtc->rotation & (RR_Rotate_90 | RR_Rotate_270);
    return turned ? std::pair{mode.height, mode.width} : std::pair{mode.width, mode.height};
  }
  return std::nullopt;
}

// Opens a new connection for each listing. The connection is closed when `list` returns.
class RandrMonitorSource final : public MonitorSource {
 public:
  Result<std::vector<DisplayMonitor>> list() override {
    auto display = XDisplay::open();
    if (!display) return fail(display.error());
    return list_randr_monitors(display->get(), display->root());
  }
};

}  // namespace

// Monitors are taken active-only, in server order, and named by their name atom. The mode size
// starts as the monitor's geometry and is replaced by the first output's mode when the monitor has
// outputs. A server reporting 1.4 fails the version check.
Result<std::vector<DisplayMonitor>> list_randr_monitors(Display* display, Window root) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor))
    return fail("the X server has no RandR");
  if (major < 1 || (major == 1 && minor < 5))
    return fail(fmt::format("the X server has RandR {}.{}, monitors need 1.5", major, minor));

  XErrorTrap trap(display);
  int count = 0;
  MonitorList monitors(XRRGetMonitors(display, root, True, &count));
  if (auto error = trap.check()) return fail(fmt::format("XRRGetMonitors: {}", *error));
  // A null list with a count of 0 is an empty monitor list, not an error.
  if (!monitors && count != 0) return fail("XRRGetMonitors failed");
  // May be null. Monitors with outputs then get a mode size of 0×0.
  ScreenResources resources(XRRGetScreenResourcesCurrent(display, root));

  std::vector<DisplayMonitor> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    DisplayMonitor d;
    d.id = m.name;
    d.rect = MonitorRect{m.x, m.y, m.width, m.height};
    d.mode_width = static_cast<uint32_t>(m.width);
    d.mode_height = static_cast<uint32_t>(m.height);
    if (m.noutput > 0) {
      d.friendly_name = output_name_from_edid(display, m.outputs[0]);
      auto size = resources ? output_mode_size(display, resources.get(), m.outputs[0]) : std::nullopt;
      // A monitor with outputs whose mode is unknown gets 0×0, not its geometry.
      d.mode_width = size ? size->first : 0;
      d.mode_height = size ? size->second : 0;
    }
    out.push_back(std::move(d));
  }
  (void)trap.check();
  return out;
}

// Skips the extension and version queries and makes a single monitor request.
Result<std::vector<std::pair<uint64_t, MonitorRect>>> randr_monitor_areas(Display* display, Window root) {
  XErrorTrap trap(display);
  int count = 0;
  MonitorList monitors(XRRGetMonitors(display, root, True, &count));
  if (auto error = trap.caught()) return fail(fmt::format("XRRGetMonitors: {}", *error));
  if (!monitors && count != 0) return fail("XRRGetMonitors failed");
  std::vector<std::pair<uint64_t, MonitorRect>> out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    out.emplace_back(m.name, MonitorRect{m.x, m.y, m.width, m.height});
  }
  return out;
}

std::unique_ptr<MonitorSource> MonitorSource::create() { return std::make_unique<RandrMonitorSource>(); }

}  // namespace tessarin
