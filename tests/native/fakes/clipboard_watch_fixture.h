// A fake shell and virtual time for tests of the clipboard watcher. Every test leaves the
// process-wide watch state as it found it: no watch open, no watcher running.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_app.h"
#include "fakes/virtual_ticker.h"
#include "host/clipboard.h"

namespace tessarin::testing {

class ClipboardWatchFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    using namespace std::chrono_literals;
    while (WATCHERS.load() > 0) clipboard_stop_watch();
    ticker_.advance(100ms);
    ASSERT_EQ(running_watchers(), 0);
  }

  // The texts of the "clipboard-changed" events so far, in order.
  std::vector<std::string> reported() const {
    std::vector<std::string> texts;
    for (const auto& e : app_.events_named("clipboard-changed")) texts.push_back(e.payload.get<std::string>());
    return texts;
  }

  FakeApp app_;
  VirtualTicker ticker_;
};

}  // namespace tessarin::testing
