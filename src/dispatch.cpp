/*
 * Holds the fixed table of the shell's commands, each a name, a sync or async mode and a function
 * that reads its arguments through an ArgReader and returns JSON or an error text.
 * dispatch_command finds a call's entry by name, runs synchronous commands on the calling thread
 * and hands asynchronous ones to app.spawn. execute answers the call by resolving or rejecting it,
 * turning a thrown std::exception into a rejection. command_set exposes the table's names and
 * modes.
 */
#include "dispatch.h"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "capture.h"
#include "command_args.h"
#include "config_store.h"
#include "h264_probe.h"
#include "host_commands.h"
#include "logger.h"

namespace tessarin {
namespace {

using Run = Result<Json> (*)(App&, const ArgReader&);

struct Command {
  CommandInfo info;
  Run run;
};

// Unwraps an argument or returns its error from the enclosing command.
#define TRY_ARG(var, expr)             \
  auto var##_r = (expr);               \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// A command whose feature has not been built yet: it reads nothing and says so.
Result<Json> unavailable(std::string_view name) {
  return fail(fmt::format("命令 {} 暂不可用", name));
}

// Each unavailable entry still registers its name, so a page calling it gets the "not available"
// rejection rather than being treated as an unknown command.
#define UNAVAILABLE(name) [](App&, const ArgReader&) -> Result<Json> { return unavailable(name); }

// Used by commands whose only outcome is success or failure: success answers null JSON, failure
// the status's error text.
Result<Json> null_or(const Status& s) {
  if (!s) return fail(s.error());
  return Json();
}

// The 36 must equal the number of entries here and in kInfos. More entries fail to compile, while
// fewer still compile, leaving value-initialised trailing entries whose run is null.
const std::array<Command, 36> kCommands{{
    {{"store_get", CommandMode::Async},
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(key, a.string("key"));
       auto v = config_store::get_string(app, key);
       // A missing or non-string stored value answers null, not an error.
       return v ? Json(*v) : Json();
     }},
    {{"store_set", CommandMode::Async},
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(key, a.string("key"));
       TRY_ARG(value, a.string("value"));
       return null_or(config_store::set_string(app, key, value));
     }},
    {{"get_access_code", CommandMode::Sync}, UNAVAILABLE("get_access_code")},
    {{"save_access_code", CommandMode::Sync}, UNAVAILABLE("save_access_code")},
    {{"clear_access_code", CommandMode::Sync}, UNAVAILABLE("clear_access_code")},
    {{"copy_access_code", CommandMode::Sync}, UNAVAILABLE("copy_access_code")},
    {{"get_paused", CommandMode::Sync},
     [](App&, const ArgReader&) -> Result<Json> { return Json(get_paused()); }},
    {{"set_paused", CommandMode::Sync},
     [](App& app, const ArgReader& a) -> Result<Json> {
       TRY_ARG(paused, a.boolean("paused"));
       set_paused(app, paused);
       return Json();
     }},
    {{"set_autostart", CommandMode::Async}, UNAVAILABLE("set_autostart")},
    {{"get_autostart", CommandMode::Async}, UNAVAILABLE("get_autostart")},
    {{"get_hostname", CommandMode::Async}, UNAVAILABLE("get_hostname")},
    {{"get_app_version", CommandMode::Async},
     [](App&, const ArgReader&) -> Result<Json> { return get_app_version(); }},
    {{"notify_connection", CommandMode::Sync}, UNAVAILABLE("notify_connection")},
    {{"open_remote_view", CommandMode::Async}, UNAVAILABLE("open_remote_view")},
    {{"open_settings", CommandMode::Async}, UNAVAILABLE("open_settings")},
    {{"open_about_window", CommandMode::Async}, UNAVAILABLE("open_about_window")},
    {{"open_download_url", CommandMode::Async}, UNAVAILABLE("open_download_url")},
    {{"log_from_frontend", CommandMode::Sync},
     [](App&, const ArgReader& a) -> Result<Json> {
       TRY_ARG(level, a.string("level"));
       TRY_ARG(module, a.string("module"));
       TRY_ARG(message, a.string("message"));
       log_from_frontend(level, module, message);
       return Json();
     }},
    {{"get_devices", CommandMode::Sync}, UNAVAILABLE("get_devices")},
    {{"save_device", CommandMode::Sync}, UNAVAILABLE("save_device")},
    {{"delete_device", CommandMode::Sync}, UNAVAILABLE("delete_device")},
    {{"rename_device", CommandMode::Sync}, UNAVAILABLE("rename_device")},
    {{"get_recent_connections", CommandMode::Sync}, UNAVAILABLE("get_recent_connections")},
    {{"add_recent_connection", CommandMode::Sync}, UNAVAILABLE("add_recent_connection")},
    {{"save_screenshot", CommandMode::Sync}, UNAVAILABLE("save_screenshot")},
    {{"save_file_chunk", CommandMode::Sync}, UNAVAILABLE("save_file_chunk")},
    {{"start_capture", CommandMode::Sync},
     [](App& app, const ArgReader& a) -> Result<Json> { return start_capture(app, a); }},
    {{"stop_capture", CommandMode::Async}, [](App&, const ArgReader&) -> Result<Json> { return stop_capture(); }},
    {{"capture_running", CommandMode::Sync},
     [](App&, const ArgReader&) -> Result<Json> { return capture_running(); }},
    {{"list_monitors", CommandMode::Sync}, [](App&, const ArgReader&) -> Result<Json> { return list_monitors(); }},
    {{"detect_h264_encoder", CommandMode::Sync},
     [](App&, const ArgReader&) -> Result<Json> { return Json(detect_h264_encoder()); }},
    {{"inject_control", CommandMode::Sync}, UNAVAILABLE("inject_control")},
    {{"clipboard_read", CommandMode::Async}, UNAVAILABLE("clipboard_read")},
    {{"clipboard_write", CommandMode::Async}, UNAVAILABLE("clipboard_write")},
    {{"clipboard_start_watch", CommandMode::Async}, UNAVAILABLE("clipboard_start_watch")},
    {{"clipboard_stop_watch", CommandMode::Async}, UNAVAILABLE("clipboard_stop_watch")},
}};

// Built once from kCommands in the same order, so command_set keeps in step with the table without
// a second list to edit.
const std::array<CommandInfo, 36> kInfos = [] {
  std::array<CommandInfo, 36> infos{};
  for (size_t i = 0; i < kCommands.size(); ++i) infos[i] = kCommands[i].info;
  return infos;
}();

// Runs one command and answers its call exactly once.
void execute(App& app, const Command& cmd, const CommandCall& call) {
  Result<Json> result = fail(std::string());
  try {
    // The ArgReader is built for this call and lives only while the command runs.
    result = cmd.run(app, ArgReader(app, call));
  } catch (const std::exception& e) {
    // A command must never take the host down for one bad call; the page gets the reason.
    logger::error("lib", fmt::format("命令 {} 内部错误：{}", call.name, e.what()));
    result = fail(fmt::format("命令 {} 内部错误：{}", call.name, e.what()));
  }
  // Exactly one of resolve or reject runs per call, including after an exception.
  if (result) call.answer->resolve(std::move(*result));
  else call.answer->reject(std::move(result.error()));
}

}  // namespace

std::span<const CommandInfo> command_set() { return kInfos; }

bool dispatch_command(App& app, CommandCall call) {
  const Command* found = nullptr;
  // Linear search where the first match wins, so a duplicate name later in the table would never
  // be reached.
  for (const Command& c : kCommands)
    if (c.info.name == call.name) { found = &c; break; }
  // False tells the caller the name is not one of the program's commands.
  if (!found) return false;

  // Sync commands are answered before dispatch_command returns; async ones are answered later,
  // wherever app.spawn runs them.
  if (found->info.mode == CommandMode::Sync) {
    execute(app, *found, call);
  } else {
    // The call is moved into the task because the caller's copy is gone once this returns. found
    // points into the static table, so it outlives the task.
    app.spawn([&app, found, call = std::move(call)]() { execute(app, *found, call); });
  }
  return true;
}

}  // namespace tessarin
