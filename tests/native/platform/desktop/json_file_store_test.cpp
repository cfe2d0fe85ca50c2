#include "platform/desktop/json_file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace tessarin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::list_names;
using testing::read_text;
using testing::write_text;

std::shared_ptr<Store> open_store(const fs::path& file, std::chrono::milliseconds delay = 100ms) {
  auto store = JsonFileStore::open_shared(file, JsonFileStoreOptions{.save_delay = delay});
  EXPECT_TRUE(store.has_value()) << store.error();
  return store.value_or(nullptr);
}

JsonFileStore& concrete(const std::shared_ptr<Store>& store) { return dynamic_cast<JsonFileStore&>(*store); }

// Polls until `done` holds; the saver works on its own thread.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr auto kNever = std::chrono::hours(1);

TEST(JsonFileStore, SavesPrettyPrintedIntoAPrivateFolderAndLoadsItBack) {
  testing::TempDir dir;
  const fs::path file = dir / "new" / "settings.json";
  const auto store = open_store(file, kNever);
  store->set("minimizeOnStart", "false");
  store->set("autoStart", true);
  store->set("devices", "[{\"name\":\"办公室\"}]");
  store->flush();

  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"autoStart\": true,\n"
            "  \"devices\": \"[{\\\"name\\\":\\\"办公室\\\"}]\",\n"
            "  \"minimizeOnStart\": \"false\"\n"
            "}");
  EXPECT_EQ(list_names(dir / "new"), std::vector<std::string>{"settings.json"});  // no temporary left
  EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Another process would load the same contents.
  fs::copy_file(file, dir / "copy.json");
  const auto loaded = open_store(dir / "copy.json");
  EXPECT_EQ(loaded->get("autoStart"), Json(true));
  EXPECT_EQ(loaded->get("devices"), Json("[{\"name\":\"办公室\"}]"));
  EXPECT_EQ(loaded->get("minimizeOnStart"), Json("false"));
  EXPECT_EQ(loaded->get("missing"), std::nullopt);
}

TEST(JsonFileStore, ASaveReplacesTheFileWholeInsteadOfRewritingIt) {
  testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  const std::string before = "{\n  \"accessCode\": \"123456789\"\n}";
  write_text(file, before);
  // A second name for the file as it was: a save that rewrote the file in place would change it,
  // a reader never sees a half-written file when the new one is renamed over it.
  fs::create_hard_link(file, dir / "earlier.json");
  const auto store = open_store(file, kNever);
  ASSERT_EQ(store->get("accessCode"), Json("123456789"));

  store->set("accessCode", "987654321");
  store->flush();

  EXPECT_EQ(read_text(file), "{\n  \"accessCode\": \"987654321\"\n}");
  EXPECT_EQ(read_text(dir / "earlier.json"), before);
  EXPECT_FALSE(fs::equivalent(file, dir / "earlier.json"));
  EXPECT_EQ(list_names(dir.path()), (std::vector<std::string>{"earlier.json", "settings.json"}));
}

TEST(JsonFileStore, OneStorePerPathWithinTheProcess) {
  testing::TempDir dir;
  const auto first = open_store(dir / "settings.json");
  const auto second = open_store(dir / "sub" / ".." / "settings.json");
  EXPECT_EQ(first, second);
  first->set("accessCode", "123456789");
  EXPECT_EQ(second->get("accessCode"), Json("123456789"));  // before any save
  EXPECT_TRUE(second->remove("accessCode"));
  EXPECT_FALSE(first->remove("accessCode"));
  EXPECT_EQ(first->get("accessCode"), std::nullopt);
  first->flush();  // before the folder goes
}

TEST(JsonFileStore, SavesByItselfAfterAChange) {
  testing::TempDir dir;
  const auto store = open_store(dir / "settings.json");
  store->set("k", "v");
  EXPECT_TRUE(eventually([&] { return read_text(dir / "settings.json") == "{\n  \"k\": \"v\"\n}"; }));
  store->remove("k");
  EXPECT_TRUE(eventually([&] { return read_text(dir / "settings.json") == "{}"; }));
}

TEST(SaveSchedule, WaitsForQuietButNeverPastTheBoundAfterTheFirstUnsavedChange) {
  const JsonFileStoreOptions options{.save_delay = 100ms, .max_save_delay = 500ms};
  const SaveSchedule::time_point t0{std::chrono::hours(1)};
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> changes;  // offsets from t0
    std::chrono::milliseconds due;
  };
  const Case cases[] = {
      {"one change", {0ms}, 100ms},
      {"a burst spaced inside the delay", {0ms, 40ms, 80ms, 120ms}, 220ms},
      {"a steady stream", {0ms, 50ms, 100ms, 150ms, 200ms, 250ms, 300ms, 350ms, 400ms, 450ms}, 500ms},
      {"a stream until past the bound", {0ms, 90ms, 180ms, 270ms, 360ms, 450ms, 540ms}, 500ms},
      {"a change just after a quiet delay", {0ms, 99ms}, 199ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveSchedule schedule(options);
    EXPECT_EQ(schedule.due(), std::nullopt);
    for (auto offset : c.changes) schedule.changed(t0 + offset);
    EXPECT_EQ(schedule.due(), t0 + c.due);
  }

  // A write starts a new window: the next change is bounded from itself, not from t0.
  SaveSchedule schedule(options);
  for (auto offset = 0ms; offset <= 450ms; offset += 50ms) schedule.changed(t0 + offset);
  schedule.save_started();
  EXPECT_EQ(schedule.due(), std::nullopt);
  for (auto offset = 600ms; offset <= 1000ms; offset += 50ms) schedule.changed(t0 + offset);
  EXPECT_EQ(schedule.due(), t0 + 1100ms);
}

// The settings store is opened with the default options: a change waits 100 ms of quiet, and a
// stream of changes is written half a second after its first change at the latest.
TEST(SaveSchedule, TheDefaultsWaitATenthOfASecondAndNeverPastHalfASecond) {
  const SaveSchedule::time_point t0{std::chrono::hours(1)};
  SaveSchedule one((JsonFileStoreOptions()));
  one.changed(t0);
  EXPECT_EQ(one.due(), t0 + 100ms);

  SaveSchedule stream((JsonFileStoreOptions()));
  for (auto offset = 0ms; offset <= 2000ms; offset += 50ms) stream.changed(t0 + offset);
  EXPECT_EQ(stream.due(), t0 + 500ms);
}

// The real saver on the real clock. Changes come 20 ms apart, well inside the delay; when the
// machine is so loaded that a gap reached the delay, the run says nothing about debouncing.
struct Spaced {
  std::chrono::steady_clock::time_point first, last;
  bool gaps_inside(std::chrono::milliseconds delay) const { return widest_gap < delay; }
  std::chrono::steady_clock::duration widest_gap{};
};

TEST(JsonFileStore, ChangesSpacedInsideTheDelayAreWrittenOnceTheDelayAfterTheLast) {
  testing::TempDir dir;
  const auto store = open_store(dir / "settings.json", 300ms);  // the bound stays at its 500 ms
  const auto& saved = concrete(store);
  Spaced spaced;
  auto previous = std::chrono::steady_clock::now();
  spaced.first = previous;
  for (int i = 0; i < 5; ++i) {
    const auto now = std::chrono::steady_clock::now();
    spaced.widest_gap = std::max(spaced.widest_gap, now - previous);
    previous = now;
    spaced.last = now;  // taken before the change, so the save cannot be earlier than this + delay
    store->set("counter", std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return saved.saves() >= 1; }));
  const auto landed = std::chrono::steady_clock::now();
  EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"counter\": \"4\"\n}");
  if (!spaced.gaps_inside(300ms)) GTEST_SKIP() << "the machine spaced the changes wider than the delay";
  EXPECT_GE(landed - spaced.last, 300ms);  // not before the burst went quiet
  std::this_thread::sleep_for(400ms);      // room for a second write, were one pending
  EXPECT_EQ(saved.saves(), 1u);
}

TEST(JsonFileStore, AStreamOfChangesIsWrittenWithinTheBoundWhileItGoesOn) {
  testing::TempDir dir;
  // Any one change alone would wait a second; the bound makes the stream wait half of that.
  const auto store = open_store(dir / "settings.json", 1000ms);
  const auto& saved = concrete(store);
  const auto first = std::chrono::steady_clock::now();
  const auto give_up = first + 20s;
  int i = 0;
  while (saved.saves() == 0 && std::chrono::steady_clock::now() < give_up) {
    store->set("counter", std::to_string(i++));
    std::this_thread::sleep_for(20ms);
  }
  const auto landed = std::chrono::steady_clock::now();
  ASSERT_GE(saved.saves(), 1u) << "no write while changes kept coming";
  EXPECT_GE(landed - first, 500ms);
  // Generous: a loaded machine may run the saver late, but never anywhere near the 20 s.
  EXPECT_LT(landed - first, 5s);
  const auto on_disk = read_text(dir / "settings.json");
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->starts_with("{\n  \"counter\": \"")) << *on_disk;
}

TEST(JsonFileStore, FlushWritesPendingChangesAtOnce) {
  testing::TempDir dir;
  const auto one = open_store(dir / "one.json", kNever);
  const auto two = open_store(dir / "two.json", kNever);
  one->set("a", "1");
  two->set("b", "2");
  EXPECT_FALSE(fs::exists(dir / "one.json"));
  one->flush();
  EXPECT_EQ(read_text(dir / "one.json"), "{\n  \"a\": \"1\"\n}");
  EXPECT_FALSE(fs::exists(dir / "two.json"));
  JsonFileStore::flush_all();
  EXPECT_EQ(read_text(dir / "two.json"), "{\n  \"b\": \"2\"\n}");
  // Nothing pending: no further write.
  const uint64_t saves = concrete(one).saves();
  one->flush();
  EXPECT_EQ(concrete(one).saves(), saves);
}

TEST(JsonFileStore, UnusableFilesAreSetAsideAndReported) {
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"not JSON", "{\"accessCode\": \"12345"},
      {"an array", "[1, 2]"},
      {"a string", "\"text\""},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_text(dir / "settings.json", c.contents);
    testing::LogCapture capture;

    const auto store = open_store(dir / "settings.json");
    EXPECT_EQ(store->get("accessCode"), std::nullopt);

    const auto names = list_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("settings.json.corrupt-")) << names[0];
    EXPECT_EQ(read_text(dir / names[0]), c.contents);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "WARN");
    EXPECT_EQ(records[0].target, "config_store");
    EXPECT_NE(records[0].message.find(names[0]), std::string::npos) << records[0].message;

    // The next save writes a fresh file beside the kept copy.
    store->set("k", "v");
    store->flush();
    EXPECT_EQ(list_names(dir.path()), (std::vector<std::string>{"settings.json", names[0]}));
  }
}

TEST(JsonFileStore, AnUnreadableFileIsSetAsideToo) {
  testing::TempDir dir;
  fs::create_directory(dir / "settings.json");  // reading it fails
  const auto store = open_store(dir / "settings.json");
  const auto names = list_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("settings.json.corrupt-"));
}

TEST(JsonFileStore, AnEarlierCopySetAsideIsNeverReplaced) {
  testing::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");  // a second path to the same file
  write_text(dir / "real" / "settings.json", "first broken");
  open_store(dir / "real" / "settings.json");
  write_text(dir / "real" / "settings.json", "second broken");
  open_store(dir / "alias" / "settings.json");

  const auto names = list_names(dir / "real");
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& name : names) contents.push_back(read_text(dir / "real" / name).value_or(""));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first broken", "second broken"}));
}

TEST(JsonFileStore, AFailedSaveIsReportedAndRetriedByTheNextFlush) {
  testing::TempDir dir;
  write_text(dir / "blocked", "a file where the folder should be");
  const fs::path file = dir / "blocked" / "settings.json";
  const auto store = open_store(file, kNever);
  testing::LogCapture capture;
  store->set("k", "v");
  store->flush();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].target, "config_store");
  EXPECT_TRUE(records[0].message.starts_with("保存 store 文件 ")) << records[0].message;

  fs::remove(dir / "blocked");
  store->flush();
  EXPECT_EQ(read_text(file), "{\n  \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace tessarin
