/*
 * Finds the VA-API render nodes that can encode H.264 from NV12 and turns each into a hardware
 * registry entry backed by libavcodec's h264_vaapi encoder. RenderNode opens one node, initialises
 * a VA display on it and walks its profiles, entry points and render-target format. Its destructor
 * terminates the display and then closes the descriptor. Nodes are probed again on each listing
 * and dropped when the probe fails.
 */
#include "platform/media/vaapi_h264.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <va/va.h>
#include <va/va_drm.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/av_h264_transform.h"

namespace tessarin::media {
namespace {

class RenderNode {
 public:
  // A failed open leaves fd_ negative, which both the probe and the destructor check.
  explicit RenderNode(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~RenderNode() {
    // The display is terminated before the descriptor it was made from is closed.
    if (display_) vaTerminate(display_);
    if (fd_ >= 0) ::close(fd_);
  }
  RenderNode(const RenderNode&) = delete;
  RenderNode& operator=(const RenderNode&) = delete;

  // Whether the node's driver has an H.264 encode entry point taking 4:2:0 (NV12) surfaces.
  bool encodes_h264_from_nv12() {
    if (fd_ < 0) return false;
    display_ = vaGetDisplayDRM(fd_);
    if (!display_) return false;
    // The driver's chatter would land on our standard output.
    vaSetInfoCallback(display_, nullptr, nullptr);
    vaSetErrorCallback(display_, nullptr, nullptr);
    int major = 0, minor = 0;
    if (vaInitialize(display_, &major, &minor) != VA_STATUS_SUCCESS) {
      display_ = nullptr;  // vaTerminate is only for an initialised display
      return false;
    }
    // Sized to the driver's maximum (a negative maximum gives an empty vector), then shrunk to the
    // count actually returned.
    std::vector<VAProfile> profiles(static_cast<size_t>(std::max(vaMaxNumProfiles(display_), 0)));
    int n_profiles = 0;
    if (vaQueryConfigProfiles(display_, profiles.data(), &n_profiles) != VA_STATUS_SUCCESS) return false;
    profiles.resize(static_cast<size_t>(n_profiles));
    for (VAProfile profile : profiles) {
      // Only these three H.264 profiles count; any other profile is skipped.
      if (profile != VAProfileH264ConstrainedBaseline && profile != VAProfileH264Main && profile != VAProfileH264High)
        continue;
      std::vector<VAEntrypoint> entries(static_cast<size_t>(std::max(vaMaxNumEntrypoints(display_), 0)));
      int n_entries = 0;
      if (vaQueryConfigEntrypoints(display_, profile, entries.data(), &n_entries) != VA_STATUS_SUCCESS) continue;
      for (int i = 0; i < n_entries; ++i) {
        // Both the full and the low-power slice encoders qualify.
        if (entries[i] != VAEntrypointEncSlice && entries[i] != VAEntrypointEncSliceLP) continue;
        VAConfigAttrib attr{VAConfigAttribRTFormat, 0};
        if (vaGetConfigAttributes(display_, profile, entries[i], &attr, 1) != VA_STATUS_SUCCESS) continue;
        // The first profile and entry point whose RTFormat includes YUV 4:2:0 answer true;
        // VA_ATTRIB_NOT_SUPPORTED is checked first so that it is not read as a format mask.
        if (attr.value != VA_ATTRIB_NOT_SUPPORTED && (attr.value & VA_RT_FORMAT_YUV420)) return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  VADisplay display_ = nullptr;
};

}  // namespace

std::vector<std::string> vaapi_h264_render_nodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  // The error_code overload: if /dev/dri is missing or unreadable, the loop does not run and
  // nothing is thrown, so the list is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(entry.path().string());
  }
  // Sorted by path, so entries keep a fixed order, e.g. renderD128 before renderD129.
  std::sort(nodes.begin(), nodes.end());
  // Each temporary RenderNode is destroyed right after its probe, which releases its display and
  // descriptor.
  std::erase_if(nodes, [](const std::string& path) { return !RenderNode(path).encodes_h264_from_nv12(); });
  return nodes;
}

std::vector<TransformEntry> vaapi_h264_entries() {
  std::vector<TransformEntry> entries;
  // If this libavcodec has no h264_vaapi encoder, no node is probed and the list is empty.
  if (!avcodec_find_encoder_by_name("h264_vaapi")) return entries;
  for (const std::string& node : vaapi_h264_render_nodes()) {
    TransformEntry e;
    e.name = "VA-API H.264（" + node + "）";
    e.category = Category::VideoEncoder;
    e.hardware = true;
    e.input = {Guid::Video, Guid::Nv12};
    e.output = {Guid::Video, Guid::H264};
    // Captures the node path and name by value, so each entry's factory builds a new activate for
    // its own node on every call.
    e.make = [node, name = e.name] {
      // One surface in flight: each frame's unit comes back before the next is submitted.
      return std::make_shared<AvH264Activate>(
          AvEncoderSpec{"h264_vaapi", node, {{"async_depth", "1"}, {"rc_mode", "CBR"}}, name, true});
    };
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tessarin::media
