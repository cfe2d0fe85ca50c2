/*
 * Checks for a hardware video encoder that takes NV12 and gives H.264 by starting the media
 * runtime, listing matching transforms and shutting the runtime down again, so nothing stays
 * started after a probe. detect_h264_encoder runs that probe on a thread it joins and logs the
 * result; probe_hw_h264 reduces it to a bool.
 */
#include "h264/h264_probe.h"

#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "h264/h264_diag.h"
#include "log/logger.h"

namespace tessarin {

using namespace media;

std::optional<H264EncoderFound> probe_h264_encoder(MediaRuntime& runtime) {
  // COM is uninitialised only when this call succeeded, keeping the calls balanced; a failed COM
  // init does not stop the probe.
  const bool com_ok = runtime.com_initialize().has_value();
  if (auto s = runtime.startup(kMediaVersion, kStartupFull); !s) {
    m1_line(fmt::format("[M1] 探测线程 MFStartup 失败（HRESULT({})），判定无硬件编码器", hresult_hex(s.error().code)));
    if (com_ok) runtime.com_uninitialize();
    return std::nullopt;
  }
  std::optional<H264EncoderFound> found;
  {
    auto listed = runtime.enum_transforms(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter,
                                          TypeInfo{Guid::Video, Guid::Nv12}, TypeInfo{Guid::Video, Guid::H264});
    if (listed && !listed->empty()) {
      // The encoder takes the first entry; a null one still counts as found, as it always has.
      const auto& first = listed->front();
      found = first ? H264EncoderFound{first->friendly_name(), first->is_hardware()} : H264EncoderFound{};
    }
  }  // every listed activation object is released here, none activated
  (void)runtime.shutdown();
  if (com_ok) runtime.com_uninitialize();
  return found;
}

bool probe_hw_h264(MediaRuntime& runtime) { return probe_h264_encoder(runtime).has_value(); }

std::string h264_probe_log_line(const std::optional<H264EncoderFound>& found) {
  if (!found) return "H.264 编码器探测：无可用编码器，画面走 JPEG";
  return fmt::format("H.264 编码器探测：{}编码器 {}", found->hardware ? "硬件" : "软件",
                     found->name.empty() ? "（未具名）" : found->name);
}

bool detect_h264_encoder(MediaRuntime& runtime) {
  std::optional<std::optional<H264EncoderFound>> answer;
  try {
    std::thread probe([&] { answer = probe_h264_encoder(runtime); });
    probe.join();
  } catch (const std::system_error&) {
    return false;
  }
  // An empty outer optional means no answer at all; an inner nullopt is a probe that found
  // nothing, which is still logged.
  if (!answer) return false;
  logger::info("capture", h264_probe_log_line(*answer));
  return answer->has_value();
}

}  // namespace tessarin
