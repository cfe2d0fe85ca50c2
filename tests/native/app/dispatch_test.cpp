/*
 * Tests dispatch_command against a FakeApp: which names it claims, argument reading and rejection
 * before any command body runs, sync versus task answering, the string store, thrown exceptions,
 * the pause flag and page log lines. The call helper dispatches and then runs queued tasks, so
 * each test reads a finished answer. DispatchTest holds spawned tasks until they are run and
 * resets the process-wide SERVICE_PAUSED flag before and after each test, because set_paused
 * changes it.
 */
#include "app/dispatch.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "context/command_args.h"
#include "context/config_store.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "host/host_commands.h"
#include "support/answer_recorder.h"

namespace tessarin {
namespace {

using testing::AnswerRecorder;
using testing::FakeApp;
using testing::make_call;

// Dispatches and runs any task the call started, so every call has been answered on return.
std::shared_ptr<AnswerRecorder> call(FakeApp& app, std::string name, Json args) {
  // The call is moved into the dispatcher, and the recorder returned beside it is what the test
  // inspects afterwards.
  auto [c, answer] = make_call(std::move(name), std::move(args));
  // Every name given to this helper must be a known command; a false return would mean the call
  // was left to the shell.
  EXPECT_TRUE(dispatch_command(app, std::move(c)));
  // Without this, an async command's answer would still be pending, because SetUp holds spawned
  // tasks.
  app.run_spawned_tasks();
  return answer;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding tasks lets a test see an async command still unanswered before it calls
    // run_spawned_tasks.
    app.queue_spawned_tasks(true);
    SERVICE_PAUSED.store(false);
  }
  void TearDown() override { SERVICE_PAUSED.store(false); }
  FakeApp app;
};

// 36 commands, 21 of them sync and so 15 async. Because the name set also reaches 36, no name
// appears twice.
TEST(CommandSet, HasTheThirtySixNamesWithTheirModes) {
  const auto set = command_set();
  ASSERT_EQ(set.size(), 36u);
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& c : set) {
    names.insert(c.name);
    if (c.mode == CommandMode::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(sync, 21u);
  const std::pair<std::string_view, CommandMode> spot_checks[] = {
      {"store_get", CommandMode::Async},      {"inject_control", CommandMode::Sync},
      {"stop_capture", CommandMode::Async},   {"start_capture", CommandMode::Sync},
      {"save_file_chunk", CommandMode::Sync}, {"clipboard_read", CommandMode::Async},
      {"set_autostart", CommandMode::Async},  {"log_from_frontend", CommandMode::Sync},
  };
  for (const auto& [name, mode] : spot_checks) {
    auto it = std::find_if(set.begin(), set.end(), [&](const CommandInfo& c) { return c.name == name; });
    ASSERT_NE(it, set.end()) << name;
    EXPECT_EQ(it->mode, mode) << name;
  }
}

TEST_F(DispatchTest, NamesMatchWholeAndCaseSensitively) {
  // A leading or trailing space, a prefix, the empty name and any change of case must each miss.
  for (const char* name : {"Store_get", "store_get ", " store_get", "store_ge", "", "STORE_GET"}) {
    auto [c, answer] = make_call(name, Json::object({{"key", "k"}}));
    EXPECT_FALSE(dispatch_command(app, std::move(c))) << '"' << name << '"';
    app.run_spawned_tasks();
    // An unclaimed name must not be answered at all, not even with an error.
    EXPECT_EQ(answer->answers(), 0) << "an unknown name is left to the shell: " << name;
  }
}

TEST_F(DispatchTest, UnreadableArgumentsRejectNamingKeyAndCommandAndChangeNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // The cases cover a wrong type, a missing key, a null, and a key differing only in case
  // ("Paused"). Each rejection text must name both the command and the key.
  const Case cases[] = {
      {"set_paused", {{"paused", "true"}}, "paused"},
      {"set_paused", Json::object(), "paused"},
      {"set_paused", {{"paused", nullptr}}, "paused"},
      {"set_paused", {{"Paused", true}}, "paused"},
      {"store_set", {{"key", "k"}, {"value", 5}}, "value"},
      {"store_set", {{"key", "k"}, {"value", true}}, "value"},
      {"store_set", {{"value", "v"}}, "key"},
      {"store_get", {{"key", 1}}, "key"},
      {"log_from_frontend", {{"level", "info"}, {"module", "host"}}, "message"},
      {"log_from_frontend", {{"level", 2}, {"module", "host"}, {"message", "m"}}, "level"},
  };
  for (const auto& c : cases) {
    auto answer = call(app, c.command, c.args);
    ASSERT_EQ(answer->answers(), 1) << c.command << ' ' << c.args.dump();
    ASSERT_TRUE(answer->error()) << c.command << ' ' << c.args.dump();
    EXPECT_NE(answer->error()->find(c.command), std::string::npos) << *answer->error();
    EXPECT_NE(answer->error()->find(c.key), std::string::npos) << *answer->error();
  }
  // No command body ran: the pause flag stays false, no event was emitted, and "k" was never
  // stored even though both store_set cases supplied it.
  EXPECT_FALSE(SERVICE_PAUSED.load());
  EXPECT_TRUE(app.events().empty()) << "no command body ran";
  EXPECT_EQ(config_store::get_string(app, "k"), std::nullopt);
}

TEST_F(DispatchTest, ExtraKeysAreIgnoredAndNullOptionalsAreAbsent) {
  auto answer = call(app, "set_paused", {{"paused", true}, {"extra", 1}});
  ASSERT_TRUE(answer->result());
  EXPECT_TRUE(SERVICE_PAUSED.load());

  FakeApp plain;
  // ArgReader is used directly. A null optional reads as success holding nullopt, and so does a
  // missing key.
  auto [c, recorder] = make_call("x", {{"name", nullptr}, {"flag", nullptr}});
  ArgReader reader(plain, c);
  auto name = reader.optional_string("name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::nullopt);
  auto flag = reader.optional_boolean("flag");
  ASSERT_TRUE(flag);
  EXPECT_EQ(*flag, std::nullopt);
  EXPECT_FALSE(reader.optional_string("missing").value());
}

TEST(ArgReaderBytes, AcceptsIntegersFrom0To255OrStrictBase64) {
  FakeApp app;
  struct Case {
    Json data;
    std::optional<std::vector<uint8_t>> want;
  };
  using B = std::vector<uint8_t>;
  // Only strict Base64 passes. "AAE" lacks its padding, "AA E=" has a space, and "AAF=" ends in F
  // (000101) instead of E (000100), leaving nonzero spare bits. A lax decoder would read "AAF=" as
  // 0, 1 too.
  const Case cases[] = {
      {Json::array({0, 1, 255}), B{0, 1, 255}},
      {Json::array(), B{}},
      {Json::array({256}), std::nullopt},
      {Json::array({-1}), std::nullopt},
      {Json::array({1.5}), std::nullopt},
      {Json::array({"1"}), std::nullopt},
      {Json::array({true}), std::nullopt},
      {Json::object(), std::nullopt},
      {Json(nullptr), std::nullopt},
      // The same bytes as Base64 text: strict, so a piece never arrives altered.
      {Json("AAH/"), B{0, 1, 255}},
      {Json(""), B{}},
      {Json("AAE="), B{0, 1}},
      {Json("AAE"), std::nullopt},
      {Json("AA E="), std::nullopt},
      {Json("AAF="), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [call, answer] = make_call("save_file_chunk", {{"data", c.data}});
    auto bytes = ArgReader(app, call).bytes("data");
    EXPECT_EQ(bytes.has_value(), c.want.has_value()) << c.data.dump();
    if (bytes && c.want) { EXPECT_EQ(*bytes, *c.want) << c.data.dump(); }
  }
}

// get_paused is Sync, so it is answered inside dispatch_command. get_app_version is Async and
// spawns exactly one task, and stays unanswered until that task runs.
TEST_F(DispatchTest, SyncCommandsAnswerInlineAsyncOnesFromTheirTask) {
  auto [sync_call, sync_answer] = make_call("get_paused", Json::object());
  ASSERT_TRUE(dispatch_command(app, std::move(sync_call)));
  EXPECT_EQ(sync_answer->answers(), 1) << "answered before dispatch returned";

  auto [async_call, async_answer] = make_call("get_app_version", Json::object());
  ASSERT_TRUE(dispatch_command(app, std::move(async_call)));
  EXPECT_EQ(async_answer->answers(), 0) << "runs as a task";
  EXPECT_EQ(app.run_spawned_tasks(), 1u);
  ASSERT_EQ(async_answer->answers(), 1);
  EXPECT_EQ(*async_answer->result(), (Json{{"version", "1.1.13"}, {"date", "2026-11-19"}}));
}

// Strings round-trip, including the empty string. A missing key reads as null, and so does a
// non-string value written straight into the store, here a boolean.
TEST_F(DispatchTest, StoreCommandsRoundTripStringsOnly) {
  EXPECT_EQ(*call(app, "store_set", {{"key", "k"}, {"value", "v"}})->result(), Json());
  EXPECT_EQ(*call(app, "store_get", {{"key", "k"}})->result(), Json("v"));
  EXPECT_EQ(*call(app, "store_set", {{"key", "empty"}, {"value", ""}})->result(), Json());
  EXPECT_EQ(*call(app, "store_get", {{"key", "empty"}})->result(), Json(""));
  EXPECT_EQ(*call(app, "store_get", {{"key", "missing"}})->result(), Json());

  auto store = config_store::open(app);
  ASSERT_TRUE(store);
  (*store)->set("autoStart", true);
  EXPECT_EQ(*call(app, "store_get", {{"key", "autoStart"}})->result(), Json()) << "booleans read as null";
}

// When the store cannot be opened, a write is rejected with the failure's text but a read answers
// null. The two calls each log the failure once, giving two lines.
TEST_F(DispatchTest, StoreFailureRejectsWritesAndReadsAsNull) {
  testing::LogCapture log;
  app.fail(testing::Op::Store, "disk on fire");
  EXPECT_EQ(*call(app, "store_set", {{"key", "k"}, {"value", "v"}})->error(), "disk on fire");
  EXPECT_EQ(*call(app, "store_get", {{"key", "k"}})->result(), Json());
  EXPECT_EQ(log.count("ERROR", "config_store", "打开 store 文件 settings.json 失败：disk on fire"), 2u);
}

// A facility that throws inside a real command (a store whose writes throw, as a driver or an
// allocation might): the call is rejected with the reason, the failure is logged, and the
// program goes on answering. Run in a child process, so that an exception that escaped the
// dispatcher shows as this test's failure rather than the end of the test binary.
TEST(DispatchDeathTest, ACommandThatThrowsIsRejectedAndTheProgramGoesOn) {
  // The threadsafe style runs the test again in a fresh child process rather than forking the
  // current one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // get and set throw different std::exception types, so both must be caught and turned into a
  // rejection carrying what() after the "internal error" prefix.
  class ThrowingStore final : public Store {
   public:
    std::optional<Json> get(const std::string&) const override { throw std::out_of_range("store index broken"); }
    void set(const std::string&, Json) override { throw std::runtime_error("disk driver crashed"); }
    bool remove(const std::string&) override { return false; }
    void flush() override {}
  };
  class ThrowingStoreApp final : public FakeApp {
   public:
    Result<std::shared_ptr<Store>> store(const std::string&) override { return std::make_shared<ThrowingStore>(); }
  };
  // _Exit ends the child without running destructors or exit handlers, so the exit code comes only
  // from the four results; 0 means all held.
  EXPECT_EXIT(
      {
        ThrowingStoreApp app;
        testing::LogCapture log;
        const bool set_rejected =
            call(app, "store_set", {{"key", "k"}, {"value", "v"}})->error() == "命令 store_set 内部错误：disk driver crashed";
        const bool get_rejected =
            call(app, "store_get", {{"key", "k"}})->error() == "命令 store_get 内部错误：store index broken";
        const bool logged = log.count("ERROR", "lib", "命令 store_set 内部错误：disk driver crashed") == 1;
        const bool goes_on = call(app, "get_paused", Json::object())->result() == Json(false);
        std::_Exit(set_rejected && get_rejected && logged && goes_on ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first call comes before a tray exists: it is still answered and still emits an event, but
// sets no tooltip. Then true, true, false each set a tooltip and emit, repeats included. That
// gives four events, where events[2] is the repeated true and events[3] is false.
TEST_F(DispatchTest, SetPausedSwitchesTooltipAndEmitsEvenWhenUnchanged) {
  EXPECT_EQ(*call(app, "set_paused", {{"paused", true}})->result(), Json()) << "no tray yet: tooltip skipped";
  TraySpec tray;
  tray.id = kTrayId;
  ASSERT_TRUE(app.create_tray(tray));
  for (bool paused : {true, true, false}) {
    auto answer = call(app, "set_paused", {{"paused", paused}});
    EXPECT_EQ(*answer->result(), Json());
    EXPECT_EQ(*call(app, "get_paused", Json::object())->result(), Json(paused));
  }
  EXPECT_EQ(app.tray_tooltips(kTrayId),
            (std::vector<std::string>{kTooltipPaused, kTooltipPaused, kTooltipRunning}));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.name, "service-paused");
  EXPECT_EQ(events[2].payload, Json(true));
  EXPECT_EQ(events[3].payload, Json(false));
}

TEST_F(DispatchTest, PageLogLinesKeepModuleAndMessageAndMapLevels) {
  testing::LogCapture log;
  // Level names map without regard to case but must match exactly: "WARN", "warn" and "Error" keep
  // their level, while "warning", " warn" and "" fall back to INFO. The module and message are
  // written unchanged.
  const std::pair<const char*, const char*> levels[] = {
      {"WARN", "WARN"}, {"warn", "WARN"}, {"Error", "ERROR"}, {"warning", "INFO"},
      {" warn", "INFO"}, {"info", "INFO"}, {"", "INFO"},
  };
  for (const auto& [given, written] : levels) {
    const std::string message = std::string("level [") + given + "]";
    EXPECT_EQ(*call(app, "log_from_frontend", {{"level", given}, {"module", "rv"}, {"message", message}})->result(),
              Json());
    EXPECT_EQ(log.count(written, "rv", message), 1u) << given;
  }
}

}  // namespace
}  // namespace tessarin
