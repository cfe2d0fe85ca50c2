// An application handle and an event sink for benchmarks: events are counted, everything else is
// refused.
#pragma once

#include <atomic>

#include "context/app.h"
#include "h264/event_sink.h"

namespace tessarin::bench {

// Stands in for the application in benchmarks: emit only counts, channel hands out the same preset
// channel, spawn runs inline, exit is ignored, and each other method refuses, either with the same
// failure text or with false.
class NullApp final : public App {
 public:
  // Atomic so that emit can be counted from several threads without a lock.
  std::atomic<int> emitted{0};
  // What channel() hands out for any argument.
  std::shared_ptr<Channel> bench_channel;

  const AppContext& context() const override { return context_; }
  Status emit(const std::string&, const Json&) override {
    ++emitted;
    return {};
  }
  // Answers false rather than failing, since the result is a bare bool.
  bool has_window(const std::string&) override { return false; }
  Status build_window(const WindowDef&) override { return no(); }
  Status show_window(const std::string&) override { return no(); }
  Status hide_window(const std::string&) override { return no(); }
  Status focus_window(const std::string&) override { return no(); }
  Result<bool> is_window_visible(const std::string&) override { return no(); }
  Status set_maximizable(const std::string&, bool) override { return no(); }
  Status listen_window(const std::string&, WindowListener) override { return no(); }
  Status create_tray(TraySpec) override { return no(); }
  Status set_tray_tooltip(const std::string&, const std::string&) override { return no(); }
  Status notify(const std::string&, const std::string&) override { return no(); }
  Status clipboard_write_text(const std::string&) override { return no(); }
  Status open_url(const std::string&) override { return no(); }
  Result<bool> autostart_is_enabled() override { return no(); }
  Status autostart_enable() override { return no(); }
  Status autostart_disable() override { return no(); }
  Result<std::shared_ptr<Store>> store(const std::string&) override { return no(); }
  bool was_chosen_in_save_dialog(const std::string&) override { return false; }
  // Ignores both arguments, so every caller shares one channel; callers get null until
  // bench_channel is set.
  std::shared_ptr<Channel> channel(const std::string&, const Json&) override { return bench_channel; }
  // Runs the task on the caller's thread, so spawn returns only after the task has finished.
  void spawn(std::function<void()> task) override { task(); }
  // Does nothing, so a benchmark cannot end its process through this handle.
  void exit(int) override {}

 private:
  // The one failure value that each refusing override returns, for its Status and Result types
  // alike.
  static std::unexpected<std::string> no() { return fail("not in benchmarks"); }
  AppContext context_;
};

// A capture's events in benchmarks: counted, nothing else.
class NullEvents final : public EventSink {
 public:
  std::atomic<int> emitted{0};
  Status emit(const std::string&, const Json&) override {
    ++emitted;
    return {};
  }
};

}  // namespace tessarin::bench
