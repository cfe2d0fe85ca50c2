#include "h264/h264_probe.h"

#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "h264/h264_diag.h"

namespace tessarin {

using namespace media;

bool probe_hw_h264(MediaRuntime& runtime) {
  const bool com_ok = runtime.com_initialize().has_value();
  if (auto s = runtime.startup(kMediaVersion, kStartupFull); !s) {
    m1_line(fmt::format("[M1] 探测线程 MFStartup 失败（HRESULT({})），判定无硬件编码器", hresult_hex(s.error().code)));
    if (com_ok) runtime.com_uninitialize();
    return false;
  }
  bool found = false;
  {
    auto listed = runtime.enum_transforms(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter,
                                          TypeInfo{Guid::Video, Guid::Nv12}, TypeInfo{Guid::Video, Guid::H264});
    found = listed && !listed->empty();
  }  // every listed activation object is released here, none activated
  (void)runtime.shutdown();
  if (com_ok) runtime.com_uninitialize();
  return found;
}

bool detect_h264_encoder(MediaRuntime& runtime) {
  std::optional<bool> answer;
  try {
    std::thread probe([&] { answer = probe_hw_h264(runtime); });
    probe.join();
  } catch (const std::system_error&) {
    return false;
  }
  return answer.value_or(false);
}

}  // namespace tessarin
