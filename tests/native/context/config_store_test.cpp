#include "context/config_store.h"

#include <gtest/gtest.h>

#include "fakes/fake_app.h"
#include "fakes/log_capture.h"

namespace tessarin {
namespace {
using testing::FakeApp;
using testing::Op;

class ConfigStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> store() {
    auto opened = config_store::open(app_);
    EXPECT_TRUE(opened.has_value());
    return opened.value_or(nullptr);
  }
  FakeApp app_;
};

TEST_F(ConfigStoreTest, GetBoolTrimsAndIgnoresAsciiCase) {
  struct Case {
    const char* name;
    std::optional<Json> value;  // nothing: the key is missing
    bool expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"1", Json("1"), true},
      {"true", Json("true"), true},
      {"TRUE with blanks", Json(" TRUE "), true},
      {"ideographic spaces", Json("\u3000true\u3000"), true},
      {"tabs and line breaks", Json("\t1\r\n"), true},
      {"false", Json("false"), false},
      {"0", Json("0"), false},
      {"yes", Json("yes"), false},
      {"empty", Json(""), false},
      {"blanks only", Json("   "), false},
      {"zero width space is no blank", Json("\u200Btrue"), false},
      {"non-ASCII capitals are not lowered", Json("TRUＥ"), false},
      {"JSON false", Json(false), true},
      {"JSON 0", Json(0), true},
      {"null", Json(nullptr), true},
      {"array", Json::array({"true"}), true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      store()->set("minimizeOnStart", *c.value);
    } else {
      store()->remove("minimizeOnStart");
    }
    EXPECT_EQ(config_store::get_bool(app_, "minimizeOnStart"), c.expected) << c.name;
  }
}

TEST_F(ConfigStoreTest, GetStringOnlyAnswersStrings) {
  store()->set("s", "text");
  store()->set("empty", "");
  store()->set("b", true);
  store()->set("n", 5);
  store()->set("o", Json::object({{"k", "v"}}));
  store()->set("null", nullptr);
  EXPECT_EQ(config_store::get_string(app_, "s"), "text");
  EXPECT_EQ(config_store::get_string(app_, "empty"), "");
  for (const char* key : {"b", "n", "o", "null", "missing"}) {
    EXPECT_EQ(config_store::get_string(app_, key), std::nullopt) << key;
  }
}

TEST_F(ConfigStoreTest, SetStringStoresTheTextUnchangedAndVisibleAtOnce) {
  ASSERT_TRUE(config_store::set_string(app_, "accessCode", " 12345678 9 "));
  ASSERT_TRUE(config_store::set_string(app_, "devices", ""));
  EXPECT_EQ(config_store::get_string(app_, "accessCode"), " 12345678 9 ");
  EXPECT_EQ(store()->get("devices"), Json(""));
  store()->flush();
  EXPECT_EQ(testing::read_text(app_.data_dir() / "settings.json"),
            "{\n  \"accessCode\": \" 12345678 9 \",\n  \"devices\": \"\"\n}");
}

TEST_F(ConfigStoreTest, AStoreThatCannotBeOpenedIsLoggedAtEveryAttempt) {
  app_.fail(Op::Store, "磁盘已满");
  testing::LogCapture capture;

  const auto opened = config_store::open(app_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "磁盘已满");
  EXPECT_EQ(config_store::get_string(app_, "accessCode"), std::nullopt);
  const Status set = config_store::set_string(app_, "accessCode", "123456789");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "磁盘已满");
  EXPECT_TRUE(config_store::get_bool(app_, "minimizeOnClose"));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, "ERROR");
    EXPECT_EQ(record.target, "config_store");
    EXPECT_EQ(record.message, "打开 store 文件 settings.json 失败：磁盘已满");
  }

  app_.clear_failure(Op::Store);
  EXPECT_TRUE(config_store::set_string(app_, "accessCode", "123456789"));
  EXPECT_EQ(config_store::get_string(app_, "accessCode"), "123456789");
}

}  // namespace
}  // namespace tessarin
