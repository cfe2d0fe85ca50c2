/*
 * Checks the device book and the recent-connections list: parsing of both stored JSON forms
 * (objects with named members, or positional arrays of four values for devices and three for
 * recent entries), the compact written form, and the commands that save, rename, delete and list
 * them in a FakeApp's settings.json store. Both lists are kept as strings of JSON text under the
 * keys "devices" and "recentConnections". A value that cannot be read is treated as empty, logged,
 * and copied to a ".bak" key, while the broken value stays in place until the next write. The
 * limits covered are twenty devices, six recent connections kept newest first, and a store that
 * cannot be opened.
 */
#include "host/device_book.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "fakes/run_command.h"

namespace tessarin {
namespace {
using testing::FakeApp;
using testing::Op;
using testing::run_command;
using O = std::optional<std::string>;

// Each expected Device is {code, alias, note, lastConnectedAt}, and the tuple form keeps that same
// order. 18446744073709551615 is 2^64 − 1, the largest value lastConnectedAt accepts.
TEST(DeviceBookFormat, ReadFormsOfTheBook) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Device> expected;
  };
  // Unknown members may repeat, and two entries with the same code both survive parsing. A
  // repeated known member, by contrast, fails in the next test.
  const Case cases[] = {
      {"empty", " \n[ ]\t", {}},
      {"members in any order",
       R"([{"note":"n","lastConnectedAt":5,"code":"111","alias":"书房"}])",
       {{"111", O("书房"), "n", 5}}},
      {"alias absent or null", R"([{"code":"1","note":"","lastConnectedAt":0},{"code":"2","alias":null,"note":"x","lastConnectedAt":1}])",
       {{"1", std::nullopt, "", 0}, {"2", std::nullopt, "x", 1}}},
      {"tuples", R"([["1",null,"n",18446744073709551615],["2","A","",7]])",
       {{"1", std::nullopt, "n", 18446744073709551615ull}, {"2", O("A"), "", 7}}},
      {"other members are ignored, repeated or not",
       R"([{"code":"1","note":"","lastConnectedAt":2,"extra":[1],"extra":{"a":1,"a":2}}])",
       {{"1", std::nullopt, "", 2}}},
      {"same code twice is kept", R"([["1",null,"a",1],["1",null,"b",2]])",
       {{"1", std::nullopt, "a", 1}, {"1", std::nullopt, "b", 2}}},
  };
  for (const auto& c : cases) {
    auto read = parse_devices(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// One bad element makes the whole parse fail. The check only looks for the fragment inside the
// error text, so the reader may add the element index or other context around it.
TEST(DeviceBookFormat, AnyViolationMakesTheWholeListUnreadable) {
  struct Case {
    const char* text;
    const char* description;  // a part of the reader's description
  };
  // For lastConnectedAt, the values -1, 1.5, 1e3, the string "5" and 2^64 (one past the largest
  // uint64) are all rejected. The last case is a lone high-surrogate escape, which the JSON parser
  // refuses.
  const Case cases[] = {
      {"", "parse error"},
      {"not json", "parse error"},
      {"[] []", "parse error"},
      {"[],", "parse error"},
      {R"({"code":"1"})", "expected an array"},
      {R"(["1"])", "element 0: expected an object or an array"},
      {R"([{"code":"1","alias":null,"lastConnectedAt":1}])", "element 0: missing member \"note\""},
      {R"([{"code":1,"note":"","lastConnectedAt":1}])", "\"code\" must be a string"},
      {R"([{"code":"1","alias":5,"note":"","lastConnectedAt":1}])", "\"alias\" must be a string or null"},
      {R"([{"code":"1","note":null,"lastConnectedAt":1}])", "\"note\" must be a string"},
      {R"([{"code":"1","note":"","lastConnectedAt":-1}])", "must be a non-negative integer"},
      {R"([{"code":"1","note":"","lastConnectedAt":1.5}])", "must be a non-negative integer"},
      {R"([{"code":"1","note":"","lastConnectedAt":1e3}])", "must be a non-negative integer"},
      {R"([{"code":"1","note":"","lastConnectedAt":"5"}])", "must be a non-negative integer"},
      {R"([{"code":"1","note":"","lastConnectedAt":18446744073709551616}])", "must be a non-negative integer"},
      {R"([["1",null,"n"]])", "element 0: expected an array of 4 values, found 3"},
      {R"([["1",null,"n",1,2]])", "expected an array of 4 values, found 5"},
      {R"([["1",null,"n",1],{"code":"2","code":"3","note":"","lastConnectedAt":1}])", "duplicate member \"code\""},
      {R"([{"code":"2","note":"","note":"","lastConnectedAt":1}])", "duplicate member \"note\""},
      {"[\"\\ud800\"]", "parse error"},
  };
  for (const auto& c : cases) {
    auto read = parse_devices(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.description), std::string::npos) << c.text << " -> " << read.error();
  }
}

// Recent entries use the members code, name and lastConnected, and their tuples hold three values.
// So a two-value tuple, a repeated name and a missing lastConnected each fail.
TEST(DeviceBookFormat, ReadFormsOfTheRecentList) {
  auto read = parse_recent_connections(R"([{"lastConnected":3,"code":"9"},["8","Office",2],{"code":"7","name":null,"lastConnected":1}])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<RecentConnection>{{"9", std::nullopt, 3}, {"8", O("Office"), 2}, {"7", std::nullopt, 1}}));
  EXPECT_FALSE(parse_recent_connections(R"([["8","Office"]])"));
  EXPECT_FALSE(parse_recent_connections(R"([{"code":"8","name":"a","name":"b","lastConnected":1}])"));
  EXPECT_FALSE(parse_recent_connections(R"([{"code":"8"}])"));
}

TEST(DeviceBookFormat, WrittenFormIsCompactInFieldOrder) {
  EXPECT_EQ(devices_to_json({}), "[]");
  EXPECT_EQ(devices_to_json({{"123456789", std::nullopt, "", 0}, {"2", O("客厅 \"TV\""), "a\nb\x01", 1763510400000}}),
            R"([{"code":"123456789","alias":null,"note":"","lastConnectedAt":0},)"
            R"({"code":"2","alias":"客厅 \"TV\"","note":"a\nb\u0001","lastConnectedAt":1763510400000}])");
  EXPECT_EQ(recent_connections_to_json({{"1", std::nullopt, 5}, {"2", O("书房"), 4}}),
            R"([{"code":"1","name":null,"lastConnected":5},{"code":"2","name":"书房","lastConnected":4}])");
  // What is written reads back the same.
  const std::vector<Device> book{{"1", O("a"), "b", 3}, {"2", std::nullopt, "", 0}};
  // Parsing the written form must give back the same book.
  EXPECT_EQ(parse_devices(devices_to_json(book)), book);
}

class DeviceBookTest : public ::testing::Test {
 protected:
  // store() opens the fake app's settings.json, and stored() returns the raw value under a key,
  // which for the lists is a string of JSON text.
  std::shared_ptr<Store> store() { return *app_.store("settings.json"); }
  std::optional<Json> stored(const char* key) { return store()->get(key); }
  FakeApp app_;
};

TEST_F(DeviceBookTest, SaveAppendsOrUpdatesInPlaceUpToTwentyDevices) {
  ASSERT_TRUE(save_device(app_, "1", O("书房"), "first", 100));
  ASSERT_TRUE(save_device(app_, "2", std::nullopt, "", 200));
  // Saving a code that is already stored rewrites that entry in place rather than moving it. The
  // alias becomes the new argument even when that argument is none.
  ASSERT_TRUE(save_device(app_, "1", std::nullopt, "changed", 300));  // alias cleared, place kept
  EXPECT_EQ(stored("devices"), Json(R"([{"code":"1","alias":null,"note":"changed","lastConnectedAt":300},)"
                                    R"({"code":"2","alias":null,"note":"","lastConnectedAt":200}])"));

  for (int i = 3; i <= 20; ++i) ASSERT_TRUE(save_device(app_, std::to_string(i), std::nullopt, "", i));
  const Json full = *stored("devices");
  // With twenty entries, a new code is refused and the stored text is left exactly as it was.
  EXPECT_EQ(save_device(app_, "21", std::nullopt, "", 21), Status(tessarin::fail("设备列表已满（20 条），请先删除一些再添加")));
  EXPECT_EQ(stored("devices"), full);
  // A stored code is still updated when the book is full.
  ASSERT_TRUE(save_device(app_, "20", O("last"), "n", 999));
  const auto book = load_devices(app_);
  ASSERT_EQ(book.size(), 20u);
  EXPECT_EQ(book.back(), (Device{"20", O("last"), "n", 999}));
}

// When a code appears twice, save and rename change only its first entry, while delete removes
// every entry with that code.
TEST_F(DeviceBookTest, TheFirstOfTwoEqualCodesIsChangedAndDeleteRemovesBoth) {
  store()->set("devices", R"([["1",null,"a",1],["2",null,"x",5],["1",null,"b",2]])");
  ASSERT_TRUE(save_device(app_, "1", O("A"), "new", 10));
  ASSERT_TRUE(rename_device(app_, "1", O("B")));
  EXPECT_EQ(load_devices(app_), (std::vector<Device>{{"1", O("B"), "new", 10}, {"2", std::nullopt, "x", 5}, {"1", std::nullopt, "b", 2}}));
  ASSERT_TRUE(delete_device(app_, "1"));
  EXPECT_EQ(stored("devices"), Json(R"([{"code":"2","alias":null,"note":"x","lastConnectedAt":5}])"));
}

TEST_F(DeviceBookTest, DeleteOfAnUnknownCodeRewritesAndRenameRefuses) {
  store()->set("devices", R"([ ["2", "A", "x", 5] ])");
  // Deleting an unknown code still succeeds and rewrites the book, so the hand-written tuple with
  // spaces comes back in the compact object form.
  ASSERT_TRUE(delete_device(app_, "9"));
  EXPECT_EQ(stored("devices"), Json(R"([{"code":"2","alias":"A","note":"x","lastConnectedAt":5}])"));

  store()->set("devices", R"([ ["2", "A", "x", 5] ])");
  EXPECT_EQ(rename_device(app_, "9", O("x")), Status(tessarin::fail("未找到设备 9，无法重命名")));
  // A refused rename leaves the stored text untouched, spaces included.
  EXPECT_EQ(stored("devices"), Json(R"([ ["2", "A", "x", 5] ])"));
  ASSERT_TRUE(rename_device(app_, "2", std::nullopt));  // none: alias cleared, the rest kept
  EXPECT_EQ(load_devices(app_), (std::vector<Device>{{"2", std::nullopt, "x", 5}}));
}

// A missing key reads as empty and logs nothing. A broken value reads as empty on every call and
// is copied to devices.bak.
TEST_F(DeviceBookTest, AnUnreadableBookIsLoggedBackedUpAndReadAsEmpty) {
  testing::LogCapture capture;
  EXPECT_EQ(get_devices(app_), Json::array());  // missing: no log line

  store()->set("devices", "{broken");
  EXPECT_EQ(get_devices(app_), Json::array());
  EXPECT_EQ(get_devices(app_), Json::array());
  EXPECT_EQ(stored("devices.bak"), Json("{broken"));
  EXPECT_EQ(stored("devices"), Json("{broken"));  // untouched until the book changes
  std::vector<testing::LoggedRecord> lines;
  for (const auto& r : capture.records())
    if (r.target == "lib" || r.target == "config_store") lines.push_back(r);
  // Of the records from targets lib and config_store there must be exactly two, and the first is
  // an ERROR from lib whose message carries the parser's error text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].target, "lib");
  EXPECT_TRUE(lines[0].message.starts_with("设备列表解析失败，备份坏数据后返回空：parse error at line 1")) << lines[0].message;

  // The first save replaces the broken text with a new one-entry book and keeps the backup.
  ASSERT_TRUE(save_device(app_, "1", std::nullopt, "", 5));
  EXPECT_EQ(stored("devices"), Json(R"([{"code":"1","alias":null,"note":"","lastConnectedAt":5}])"));
  EXPECT_EQ(stored("devices.bak"), Json("{broken"));

  // A value that is no text at all (a hand-edited file) is set aside the same way.
  store()->set("devices", Json::array({Json::array({"1", nullptr, "", 1})}));
  // For a value that is not a string, the backup holds its compact JSON text.
  EXPECT_EQ(get_devices(app_), Json::array());
  EXPECT_EQ(stored("devices.bak"), Json(R"([["1",null,"",1]])"));
}

// save_device stamps lastConnectedAt with the current Unix milliseconds, which is checked to fall
// between the readings taken before and after. Leaving alias out gives null.
TEST_F(DeviceBookTest, CommandsReadTheirArgumentsAndStampTheTime) {
  const uint64_t before = unix_millis_now();
  ASSERT_EQ(run_command(app_, "save_device", {{"code", "123456789"}, {"note", "n"}}), Json());
  ASSERT_EQ(run_command(app_, "save_device", {{"code", "2"}, {"alias", nullptr}, {"note", ""}}), Json());
  ASSERT_EQ(run_command(app_, "rename_device", {{"code", "2"}, {"newAlias", "客厅"}}), Json());
  const uint64_t after = unix_millis_now();
  const Json devices = *run_command(app_, "get_devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["code"], "123456789");
  EXPECT_EQ(devices[0]["alias"], nullptr);
  EXPECT_EQ(devices[1]["alias"], "客厅");
  const uint64_t at = devices[0]["lastConnectedAt"];
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);

  // note is required and alias must be a string or null. rename_device without newAlias gets as
  // far as the lookup and fails with its not-found message.
  EXPECT_FALSE(run_command(app_, "save_device", {{"code", "3"}}));  // note is required
  EXPECT_FALSE(run_command(app_, "save_device", {{"code", "3"}, {"alias", 5}, {"note", ""}}));
  EXPECT_EQ(run_command(app_, "rename_device", {{"code", "404"}}), Result<Json>(tessarin::fail("未找到设备 404，无法重命名")));
  ASSERT_EQ(run_command(app_, "delete_device", {{"code", "2"}}), Json());
  EXPECT_EQ(run_command(app_, "get_devices")->size(), 1u);
}

TEST_F(DeviceBookTest, RecentConnectionsAreNewestFirstAndSixAtMost) {
  EXPECT_EQ(get_recent_connections(app_), Json::array());
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(add_recent_connection(app_, std::to_string(i), std::nullopt, i));
  // Adding a code that is already listed moves it to the front with its new name and time.
  ASSERT_TRUE(add_recent_connection(app_, "3", O("Office"), 10));  // moved to the front
  EXPECT_EQ(*load_recent_connections(app_), (std::vector<RecentConnection>{{"3", O("Office"), 10},
                                                                           {"6", std::nullopt, 6},
                                                                           {"5", std::nullopt, 5},
                                                                           {"4", std::nullopt, 4},
                                                                           {"2", std::nullopt, 2},
                                                                           {"1", std::nullopt, 1}}));
  // A seventh distinct code pushes out the entry with the oldest time, code "1", and leaves "2"
  // last.
  ASSERT_TRUE(add_recent_connection(app_, "7", std::nullopt, 11));  // the oldest drops out
  const auto list = *load_recent_connections(app_);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.front().code, "7");
  EXPECT_EQ(list.back().code, "2");
  EXPECT_TRUE(stored("recentConnections")->get<std::string>().starts_with(R"([{"code":"7","name":null,"lastConnected":11},)"));

  // The add_recent_connection command is given only a code and a name here.
  store()->set("recentConnections", "[]");  // as a page clears it
  EXPECT_EQ(run_command(app_, "get_recent_connections"), Json::array());
  ASSERT_EQ(run_command(app_, "add_recent_connection", {{"code", "9"}, {"name", "书房"}}), Json());
  const Json recent = *run_command(app_, "get_recent_connections");
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["name"], "书房");
}

// A recent list that cannot be parsed reads as empty, logs one ERROR, and stays where it is. The
// next add copies it to recentConnections.bak, logs a second message, and starts a new list
// holding only the added entry.
TEST_F(DeviceBookTest, AnUnreadableRecentListIsSetAsideBeforeANewOneStarts) {
  testing::LogCapture capture;
  store()->set("recentConnections", R"([{"code":"1"}])");
  EXPECT_EQ(get_recent_connections(app_), Json::array());
  EXPECT_EQ(stored("recentConnections"), Json(R"([{"code":"1"}])"));  // reading changes nothing
  EXPECT_EQ(capture.count("ERROR", "lib",
                          "读取最近连接失败：最近连接数据解析失败：element 0: missing member \"lastConnected\""),
            1u);

  ASSERT_TRUE(add_recent_connection(app_, "2", std::nullopt, 7));
  EXPECT_EQ(stored("recentConnections.bak"), Json(R"([{"code":"1"}])"));
  EXPECT_EQ(stored("recentConnections"), Json(R"([{"code":"2","name":null,"lastConnected":7}])"));
  EXPECT_EQ(capture.count("ERROR", "lib",
                          "最近连接历史解析失败，备份坏数据后重新开始：最近连接数据解析失败：element 0: missing "
                          "member \"lastConnected\""),
            1u);

  store()->set("recentConnections", 42);  // no text at all
  ASSERT_TRUE(add_recent_connection(app_, "3", std::nullopt, 8));
  // A stored number is backed up as its JSON text, "42".
  EXPECT_EQ(stored("recentConnections.bak"), Json("42"));
  EXPECT_EQ(load_recent_connections(app_)->size(), 1u);
}

// While the store cannot be opened, reads give empty arrays and writes return the store's error.
// Since nothing was read as broken, no devices.bak appears and the book is still there once the
// failure clears.
TEST_F(DeviceBookTest, AStoreThatCannotBeOpenedReadsEmptyAndFailsWrites) {
  store()->set("devices", R"([["1",null,"",1]])");
  app_.fail(Op::Store, "磁盘已满");
  EXPECT_EQ(run_command(app_, "get_devices"), Json::array());
  EXPECT_EQ(run_command(app_, "get_recent_connections"), Json::array());
  EXPECT_EQ(run_command(app_, "save_device", {{"code", "1"}, {"note", ""}}), Result<Json>(tessarin::fail("磁盘已满")));
  EXPECT_EQ(run_command(app_, "delete_device", {{"code", "1"}}), Result<Json>(tessarin::fail("磁盘已满")));
  EXPECT_EQ(run_command(app_, "add_recent_connection", {{"code", "1"}}), Result<Json>(tessarin::fail("磁盘已满")));
  app_.clear_failure(Op::Store);
  EXPECT_EQ(load_devices(app_).size(), 1u);
  EXPECT_FALSE(stored("devices.bak"));
}

}  // namespace
}  // namespace tessarin
