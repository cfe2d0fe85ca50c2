/*
 * Tests for XdgAutostart, which registers a program to start at login by writing a desktop entry
 * into the autostart subfolder of a given config folder. Each test builds one on a temporary
 * folder and a program path, then checks the text enable writes, how is_enabled reads an existing
 * entry back, how disable treats missing files, the error texts, and the default instance built
 * from XDG_CONFIG_HOME and the running executable. is_enabled is checked both on entries written
 * by enable and on hand-written ones, so parsing and writing are held to the same quoting rules.
 */
#include "platform/desktop/xdg_autostart.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace tessarin {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The config folder does not exist yet, so enable must create both it and its autostart subfolder
// before writing the entry.
TEST(XdgAutostart, EnableWritesAnEntryThatStartsThisProgram) {
  testing::TempDir dir;
  const XdgAutostart autostart(dir / "config", "/opt/tessarin/bin/tessarin");
  EXPECT_EQ(autostart.entry_path(), dir / "config" / "autostart" / "com.kestrowl.host.desktop");
  // With no entry file present, is_enabled answers false.
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_text(autostart.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tessarin\n"
            "Exec=/opt/tessarin/bin/tessarin\n"
            "Terminal=false\n");
  EXPECT_EQ(autostart.is_enabled(), true);
  // Only the entry is in the folder afterwards, so nothing else is left behind by enable.
  EXPECT_EQ(testing::list_names(dir / "config" / "autostart"), std::vector<std::string>{"com.kestrowl.host.desktop"});

  ASSERT_TRUE(autostart.enable());  // again: still one entry
  EXPECT_EQ(autostart.is_enabled(), true);
}

// The entry path depends only on the config folder, so two instances on one folder share one file;
// what counts is whether that file starts this program.
TEST(XdgAutostart, AnEntryForAnotherProgramOrAHiddenOneIsNotARegistration) {
  testing::TempDir dir;
  // Same folder as `other`, so after other.enable() the file already exists with the other
  // program's path.
  const XdgAutostart mine(dir.path(), "/opt/tessarin/bin/tessarin");
  const XdgAutostart other(dir.path(), "/usr/local/bin/tessarin");
  ASSERT_TRUE(other.enable());
  EXPECT_EQ(other.is_enabled(), true);
  EXPECT_EQ(mine.is_enabled(), false);

  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tessarin\n";
  struct Case {
    const char* name;
    std::string contents;
    bool enabled;
  };
  // The Exec value must name exactly this program, bare or in quotes, with no arguments; a
  // Hidden=true key, an Exec outside the [Desktop Entry] group, or an unterminated quote each make
  // it read as not registered.
  const Case cases[] = {
      {"plain", entry + "Exec=/opt/tessarin/bin/tessarin\n", true},
      {"quoted", entry + "Exec=\"/opt/tessarin/bin/tessarin\"\n", true},
      {"with an argument", entry + "Exec=/opt/tessarin/bin/tessarin --minimized\n", false},
      {"hidden", entry + "Hidden=true\nExec=/opt/tessarin/bin/tessarin\n", false},
      {"no Exec", entry, false},
      {"Exec in another group", "[Other]\nExec=/opt/tessarin/bin/tessarin\n" + entry, false},
      {"unterminated quote", entry + "Exec=\"/opt/tessarin/bin/tessarin\n", false},
  };
  // Each case overwrites the same file, so no case depends on the one before it.
  for (const auto& c : cases) {
    write_text(mine.entry_path(), c.contents);
    EXPECT_EQ(mine.is_enabled(), c.enabled) << c.name;
  }
}

// disable reports success whether it removes the entry, finds it already gone, or finds the config
// folder itself missing.
TEST(XdgAutostart, DisableRemovesTheEntryAndAMissingEntryIsFine) {
  testing::TempDir dir;
  const XdgAutostart autostart(dir.path(), "/opt/tessarin/bin/tessarin");
  ASSERT_TRUE(autostart.enable());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());
  // This folder is never created, so disable must succeed without touching the file system.
  const XdgAutostart nowhere(dir / "never-made", "/opt/tessarin/bin/tessarin");
  EXPECT_TRUE(nowhere.disable());
}

// Paths are escaped for the Exec line: a space or a special character wraps the value in double
// quotes; a percent sign is doubled; inside quotes $, ` and " each get a backslash, and every
// backslash is then doubled again, so one backslash in the path is written as four; a line break
// becomes backslash-n; non-ASCII text is written unchanged.
TEST(XdgAutostart, ProgramPathsWithSpecialCharactersAreQuotedAndReadBack) {
  struct Case {
    std::string program;
    std::string exec_line;
  };
  const Case cases[] = {
      {"/home/u/My Apps/tessarin", "Exec=\"/home/u/My Apps/tessarin\""},
      {"/home/u/100%/tessarin", "Exec=/home/u/100%%/tessarin"},
      {"/home/u/a$b`c\"d/tessarin", "Exec=\"/home/u/a\\\\$b\\\\`c\\\\\"d/tessarin\""},
      {"/home/u/back\\slash/tessarin", "Exec=\"/home/u/back\\\\\\\\slash/tessarin\""},
      {"/home/u/line\nbreak/tessarin", "Exec=\"/home/u/line\\nbreak/tessarin\""},
      {"/home/u/程序/tessarin", "Exec=/home/u/程序/tessarin"},
  };
  // Each case gets a fresh folder, so the file read back holds only that case's entry.
  for (const auto& c : cases) {
    testing::TempDir dir;
    const XdgAutostart autostart(dir.path(), c.program);
    ASSERT_TRUE(autostart.enable()) << c.program;
    const std::string text = read_text(autostart.entry_path()).value_or("");
    // Newlines on both sides make this match a whole line, not a prefix of a longer Exec value.
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    // is_enabled must undo the escaping and arrive back at the exact program path.
    EXPECT_EQ(autostart.is_enabled(), true) << c.program;
  }
}

// Failures come back as a Status whose error is a readable message beginning with a fixed prefix;
// a program path that is not absolute is refused as well.
TEST(XdgAutostart, ErrorsAreTexts) {
  testing::TempDir dir;
  // A plain file where the config folder should be makes creating the autostart folder fail.
  write_text(dir / "config", "a file where the folder should be");
  const XdgAutostart blocked(dir / "config", "/opt/tessarin/bin/tessarin");
  const Status enabled = blocked.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(enabled.error().starts_with("写入自启动项失败：")) << enabled.error();

  const XdgAutostart relative(dir.path(), "bin/tessarin");
  EXPECT_FALSE(relative.enable().has_value());
}

// The default instance takes its config folder from XDG_CONFIG_HOME and its program from the
// running executable; APPDATA is set to show it has no effect here.
TEST(XdgAutostart, TheDefaultFollowsXdgConfigHomeAndThisProgram) {
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "xdg").c_str());
  testing::ScopedEnv appdata("APPDATA", (dir / "appdata").c_str());  // not used for autostart
  const XdgAutostart autostart;
  EXPECT_EQ(autostart.entry_path(), dir / "xdg" / "autostart" / "com.kestrowl.host.desktop");
  ASSERT_TRUE(autostart.enable());
  // An explicit instance on /proc/self/exe's target reading the entry as enabled shows that the
  // default wrote this executable's resolved path.
  const XdgAutostart self(dir / "xdg", fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self.is_enabled(), true);
}

}  // namespace
}  // namespace tessarin
