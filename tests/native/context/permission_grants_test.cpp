#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/app_context.h"

namespace tessarin {
namespace {

TEST(GlobMatch, StarMatchesAnyRunOtherCharactersThemselves) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"remote-view-*", "remote-view-", true},
      {"remote-view-*", "remote-view-12", true},
      {"remote-view-*", "remote-view", false},
      {"remote-view-*", "remote-viewer", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "a-b-c", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcx", false},
      {"**", "x", true},
      {"*-*-*", "remote-view-3", true},
      {"*view", "remote-view-3", false},
      {"a*aab", "aaaaaab", true},
      {"?", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Grants, GrantedOperationsOnlyFromTheFourWindowKinds) {
  const AppContext context = build_app_context();
  const std::vector<std::string> granted = {
      "event:listen", "event:unlisten", "event:emit", "event:emit-to",
      "window:close", "window:set-fullscreen", "window:set-always-on-top", "window:show",
      "dialog:save",
  };
  for (const auto& op : granted) {
    for (const char* label : {"main", "about", "settings", "remote-view-0", "remote-view-",
                              "remote-view-17"}) {
      EXPECT_TRUE(grant_allows(context, op, label)) << op << " from " << label;
    }
    for (const char* label : {"remote-viewer", "remote-view", "intruder", "", "Main",
                              "settings-2", "xmain"}) {
      EXPECT_FALSE(grant_allows(context, op, label)) << op << " from " << label;
    }
  }
}

TEST(Grants, UngrantedOperationsRefusedEverywhere) {
  const AppContext context = build_app_context();
  for (const char* op : {"window:minimize", "window:start-dragging", "store:get", "store:set",
                         "clipboard:read-text", "clipboard:write-text", "opener:open-url",
                         "window:*", "*", "", "window:close ", "Window:close", "event"}) {
    for (const char* label : {"main", "about", "settings", "remote-view-1", "intruder"}) {
      EXPECT_FALSE(grant_allows(context, op, label)) << op << " from " << label;
    }
  }
}

}  // namespace
}  // namespace tessarin
