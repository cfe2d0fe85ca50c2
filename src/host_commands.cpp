#include "host_commands.h"

#include "logger.h"
#include "product.h"

namespace tessarin {

bool get_paused() { return SERVICE_PAUSED.load(); }

void set_paused(App& app, bool paused) {
  SERVICE_PAUSED.store(paused);
  // The tooltip and the event follow on every call, also when the value did not change.
  (void)app.set_tray_tooltip(kTrayId, paused ? kTooltipPaused : kTooltipRunning);
  (void)app.emit("service-paused", paused);
}

Json get_app_version() { return Json{{"version", kVersion}, {"date", kBuildDate}}; }

void log_from_frontend(const std::string& level, const std::string& module, const std::string& message) {
  std::string lower = level;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  logger::Level l = logger::Level::Info;
  if (lower == "warn") l = logger::Level::Warn;
  else if (lower == "error") l = logger::Level::Error;
  logger::log(l, module, message);
}

}  // namespace tessarin
