/*
 * Routes each page call by name through a fixed table that pairs a command's name and mode with a
 * function. The function reads typed arguments through ArgReader and returns a Result<Json>.
 * dispatch_command finds the entry and either runs it at once or hands it to app.spawn as a task.
 * In both cases execute() turns the result, or a thrown exception, into exactly one resolve or
 * reject of the call. command_set() exposes a copy of the table's names and modes, in the same
 * order.
 */
#include "app/dispatch.h"

#include <array>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/unix_time.h"
#include "capture/capture.h"
#include "context/command_args.h"
#include "context/config_store.h"
#include "h264/event_sink.h"
#include "h264/h264_probe.h"
#include "host/clipboard.h"
#include "host/device_book.h"
#include "host/file_services.h"
#include "host/host_commands.h"
#include "inject/inject.h"
#include "log/logger.h"

namespace tessarin {
namespace {

using Run = Result<Json> (*)(App&, const ArgReader&);

// One table row. run is a captureless lambda converted to a plain function pointer, so it can hold
// no state.
struct Command {
  CommandInfo info;
  Run run;
};

// Unwraps an argument or returns its error from the enclosing command.
#define TRY_ARG(var, expr)             \
  auto var##_r = (expr);               \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// A successful Status becomes a null Json, which resolves the call with null.
Result<Json> null_or(const Status& s) {
  if (!s) return fail(s.error());
  return Json();
}

// A capture session's events, to every page through the application handle, which outlives it.
class AppEvents final : public EventSink {
 public:
  // Holds only a reference, so each capture session's events go straight through app_.emit.
  explicit AppEvents(App& app) : app_(app) {}
  Status emit(const std::string& event, const Json& payload) override { return app_.emit(event, payload); }

 private:
  App& app_;
};

// The count 36 must match the entries. More entries would not compile; fewer would leave
// value-initialized rows with an empty name and a null run. Lookup takes the first matching name,
// so a duplicate name would never be reached.
const std::array<Command, 36> kCommands{{
    {{"store_get", CommandMode::Async},
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(key, a.string("key"));
       auto v = config_store::get_string(app, key);
       // A missing stored value resolves as null rather than as an error.
       return v ? Json(*v) : Json();
     }},
    {{"store_set", CommandMode::Async},
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(key, a.string("key"));
       TRY_ARG(value, a.string("value"));
       return null_or(config_store::set_string(app, key, value));
     }},
    {{"get_access_code", CommandMode::Sync}, 
     [](App& app, const ArgReader&) -> Result<Json> {
       auto code = get_access_code(app);
       return code ? Json(*code) : Json();
     }},
    {{"save_access_code", CommandMode::Sync}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(code, a.string("code"));
       return null_or(save_access_code(app, code));
     }},
    {{"clear_access_code", CommandMode::Sync}, 
     [](App& app, const ArgReader&) -> Result<Json> { return null_or(clear_access_code(app)); }},
    {{"copy_access_code", CommandMode::Sync}, 
     [](App& app, const ArgReader&) -> Result<Json> { return null_or(copy_access_code(app)); }},
    {{"get_paused", CommandMode::Sync},
     [](App&, const ArgReader&) -> Result<Json> { return Json(get_paused()); }},
    {{"set_paused", CommandMode::Sync},
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(paused, a.boolean("paused"));
       set_paused(app, paused);
       // set_paused reports no status, so this command always resolves null.
       return Json();
     }},
    {{"set_autostart", CommandMode::Async}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(enabled, a.boolean("enabled"));
       return null_or(set_autostart(app, enabled));
     }},
    {{"get_autostart", CommandMode::Async}, 
     [](App& app, const ArgReader&) -> Result<Json> { return Json(get_autostart(app)); }},
    {{"get_hostname", CommandMode::Async}, 
     [](App&, const ArgReader&) -> Result<Json> { return Json(get_hostname()); }},
    {{"get_app_version", CommandMode::Async},
     [](App&, const ArgReader&) -> Result<Json> { return get_app_version(); }},
    {{"notify_connection", CommandMode::Sync}, 
     [](App& app, const ArgReader&) -> Result<Json> { return null_or(notify_connection(app)); }},
    {{"open_remote_view", CommandMode::Async}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(code, a.string("code"));
       return null_or(open_remote_view(app, code));
     }},
    {{"open_settings", CommandMode::Async}, 
     [](App& app, const ArgReader&) -> Result<Json> { return null_or(open_settings(app)); }},
    {{"open_about_window", CommandMode::Async}, 
     [](App& app, const ArgReader&) -> Result<Json> { return null_or(open_about_window(app)); }},
    {{"open_download_url", CommandMode::Async}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(url, a.string("url"));
       return null_or(open_download_url(app, url));
     }},
    {{"log_from_frontend", CommandMode::Sync},
     [](App&, const ArgReader& a) -> Result<Json> {
       TRY_ARG(level, a.string("level"));
       TRY_ARG(module, a.string("module"));
       TRY_ARG(message, a.string("message"));
       log_from_frontend(level, module, message);
       return Json();
     }},
    {{"get_devices", CommandMode::Sync}, 
     [](App& app, const ArgReader&) -> Result<Json> { return get_devices(app); }},
    {{"save_device", CommandMode::Sync}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(code, a.string("code"));
       // alias may be absent, but note is required; a missing note rejects the call before
       // anything is saved.
       TRY_ARG(alias, a.optional_string("alias"));
       TRY_ARG(note, a.string("note"));
       // The timestamp is taken when the command runs, which for this Sync command is at dispatch
       // time.
       return null_or(save_device(app, code, alias, note, unix_millis_now()));
     }},
    {{"delete_device", CommandMode::Sync}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(code, a.string("code"));
       return null_or(delete_device(app, code));
     }},
    {{"rename_device", CommandMode::Sync}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(code, a.string("code"));
       TRY_ARG(alias, a.optional_string("newAlias"));
       return null_or(rename_device(app, code, alias));
     }},
    {{"get_recent_connections", CommandMode::Sync}, 
     [](App& app, const ArgReader&) -> Result<Json> { return get_recent_connections(app); }},
    {{"add_recent_connection", CommandMode::Sync}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(code, a.string("code"));
       TRY_ARG(name, a.optional_string("name"));
       return null_or(add_recent_connection(app, code, name, unix_millis_now()));
     }},
    {{"save_screenshot", CommandMode::Sync}, 
     [](App&, const ArgReader& a) -> Result<Json> {
       TRY_ARG(data, a.string("data"));
       TRY_ARG(filename, a.optional_string("filename"));
       auto path = save_screenshot(data, filename);
       if (!path) return fail(path.error());
       // Resolves with the path save_screenshot reports.
       return Json(*path);
     }},
    {{"save_file_chunk", CommandMode::Sync}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(path, a.string("path"));
       TRY_ARG(data, a.bytes("data"));
       TRY_ARG(truncate, a.boolean("truncate"));
       return null_or(save_file_chunk(app, path, data, truncate));
     }},
    {{"start_capture", CommandMode::Sync},
     [](App& app, const ArgReader& a) -> Result<Json> { return start_capture(std::make_shared<AppEvents>(app), a); }},
    {{"stop_capture", CommandMode::Async}, [](App&, const ArgReader&) -> Result<Json> { return stop_capture(); }},
    {{"capture_running", CommandMode::Sync},
     [](App&, const ArgReader&) -> Result<Json> { return capture_running(); }},
    {{"list_monitors", CommandMode::Sync}, [](App&, const ArgReader&) -> Result<Json> { return list_monitors(); }},
    {{"detect_h264_encoder", CommandMode::Sync},
     [](App&, const ArgReader&) -> Result<Json> { return Json(detect_h264_encoder()); }},
    {{"inject_control", CommandMode::Sync},
     [](App&, const ArgReader& a) -> Result<Json> {
       TRY_ARG(msg, a.string("msg"));
       return null_or(inject::inject_control(msg));
     }},
    {{"clipboard_read", CommandMode::Async}, 
     [](App& app, const ArgReader&) -> Result<Json> {
       auto text = clipboard_read(app);
       if (!text) return fail(text.error());
       return Json(*text);
     }},
    {{"clipboard_write", CommandMode::Async}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(text, a.string("text"));
       return null_or(clipboard_write(app, text));
     }},
    {{"clipboard_start_watch", CommandMode::Async}, 
     [](App& app, const ArgReader& a) -> Result<Json> {
       // The watch is keyed by the calling window, which ArgReader gives from the call.
       clipboard_start_watch(app, a.window());
       return Json();
     }},
    {{"clipboard_stop_watch", CommandMode::Async}, 
     [](App&, const ArgReader& a) -> Result<Json> {
       clipboard_stop_watch(a.window());
       return Json();
     }},
}};

// Built once during static initialization by copying each row's info. It therefore keeps the
// table's order, and its size 36 must match kCommands.
const std::array<CommandInfo, 36> kInfos = [] {
  std::array<CommandInfo, 36> infos{};
  for (size_t i = 0; i < kCommands.size(); ++i) infos[i] = kCommands[i].info;
  return infos;
}();

// Runs one command and answers its call exactly once.
void execute(App& app, const Command& cmd, const CommandCall& call) {
  // Starts as a failure so result has a value before the try. Every path below overwrites it.
  Result<Json> result = fail(std::string());
  try {
    result = cmd.run(app, ArgReader(app, call));
  } catch (const std::exception& e) {
    // A command must never take the host down for one bad call; the page gets the reason.
    logger::error("lib", fmt::format("命令 {} 内部错误：{}", call.name, e.what()));
    // The same text is logged and sent to the page as the rejection.
    result = fail(fmt::format("命令 {} 内部错误：{}", call.name, e.what()));
  }
  if (result) call.answer->resolve(std::move(*result));
  else call.answer->reject(std::move(result.error()));
}

}  // namespace

// The span refers to a namespace-scope array, so it stays valid for the whole run.
std::span<const CommandInfo> command_set() { return kInfos; }

bool dispatch_command(App& app, CommandCall call) {
  const Command* found = nullptr;
  // A linear search over 36 rows.
  for (const Command& c : kCommands)
    if (c.info.name == call.name) { found = &c; break; }
  // The call is left unanswered here so the caller can reject it itself.
  if (!found) return false;

  if (found->info.mode == CommandMode::Sync) {
    // Sync commands finish on the calling thread before dispatch_command returns.
    execute(app, *found, call);
  } else {
    // The call is moved into the task. found points into the static table, but app is captured by
    // reference, so the task relies on the App outliving it.
    app.spawn([&app, found, call = std::move(call)]() { execute(app, *found, call); });
  }
  return true;
}

}  // namespace tessarin
