/*
 * Checks the host's screenshot and file-saving services, from their pure helpers up to the
 * commands the pages call. Strict Base64 decoding, screenshot naming, folder choice and reading
 * the download line of user-dirs.dirs are tested as plain functions. save_screenshot_to is then
 * tested against real temporary folders. The save_screenshot and save_file_chunk commands run
 * through FakeApp, with environment variables swapped by ScopedEnv. Chunked saves write only to
 * paths first handed out by the fake save dialog, so each FileChunkTest case calls chosen before
 * its commands.
 */
#include "host/file_services.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/unix_time.h"
#include "fakes/fake_app.h"
#include "fakes/run_command.h"
#include "fakes/temp_dir.h"

namespace tessarin {
namespace {
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_text;
using testing::run_command;
using testing::ScopedEnv;
using testing::TempDir;

// Turns a literal into the byte vector that decode_strict returns, so expected values can be
// written as text; since it goes through a C string, a literal with an embedded zero byte would
// end there.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StrictBase64, DecodesCanonicalText) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  // Every row is canonical: its length is a multiple of four, padding appears only at the end, and
  // the empty text decodes to no bytes.
  const Case cases[] = {{"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},
                        {"Zm9v", "foo"},  {"Zm9vYg==", "foob"}, {"Zm9vYmFy", "foobar"},
                        {"+/+/", "\xfb\xff\xbf"}};
  // The streamed text names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(base64::decode_strict(c.text), bytes(c.decoded)) << c.text;
}

TEST(StrictBase64, RefusesEverythingElse) {
  const char* cases[] = {
      "Zg",          // missing padding
      "Zm8",         // missing padding
      "Zm9vYg=",     // short padding
      "Zm9v\nYmFy",  // line break inside
      "Zm9v YmFy",   // space inside
      "Zh==",        // non-zero trailing bits (one byte)
      "Zm9=",        // non-zero trailing bits (two bytes)
      "Zg==Zg==",    // padding before the end
      "Z===",        // too much padding
      "=Zg=",        // padding first
      "Zm-v",        // URL-safe alphabet
      "Zm_v",
      "Zm9\x80",      // non-ASCII byte
  };
  // Each of these must fail; the two checks below also pin the exact error text, with offsets
  // counted from zero.
  for (const char* c : cases) EXPECT_FALSE(base64::decode_strict(c)) << c;
  // In "Zh==" the symbol 'h' is at offset 1; the message is wrapped in the decoder's own return
  // type so that the whole value compares.
  EXPECT_EQ(base64::decode_strict("Zh=="),
            decltype(base64::decode_strict(""))(
                tessarin::fail("invalid last symbol 'h' at offset 1: its unused bits are not zero")));
  // The newline is byte 4 of the text, so the first byte outside the alphabet is the one reported.
  EXPECT_EQ(base64::decode_strict("Zm9v\nYmF"),
            decltype(base64::decode_strict(""))(tessarin::fail("invalid byte 0x0A at offset 4")));
}

TEST(ScreenshotName, CharactersOutsideTheSafeSetBecomeOneUnderscoreEach) {
  using O = std::optional<std::string>;
  struct Case {
    O proposed;
    const char* expected;
  };
  // Per the rows, every character outside the kept set becomes one underscore per code point, not
  // per byte: the four ideographs plus the space give five. Surrounding whitespace, the
  // ideographic space included, is trimmed first. ".png" is appended unless the name already ends
  // in it in any letter case. A missing or blank name falls back to remote-<millis>.png.
  const Case cases[] = {
      {O("远程桌面 .png"), "_____.png"},
      {O("a/b\\c"), "a_b_c.png"},
      {O("X.PNG"), "X.PNG"},
      {O(".png"), ".png"},
      {O("shot.png.txt"), "shot.png.txt.png"},
      {O(".."), "...png"},
      {O("../../etc/passwd"), ".._.._etc_passwd.png"},
      {O("  remote-123456789-1700000000000.png \n"), "remote-123456789-1700000000000.png"},
      {O("a:b*c?😀"), "a_b_c__.png"},
      {O("Ünïcödé"), "_n_c_d_.png"},
      {O("png"), "png.png"},
      {std::nullopt, "remote-1763510400123.png"},
      {O(""), "remote-1763510400123.png"},
      {O(" \u3000\t"), "remote-1763510400123.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(screenshot_file_name(c.proposed, 1763510400123), c.expected) << c.proposed.value_or("(none)");
}

// screenshot_folder returns the profile's Downloads only when it exists as a directory. A missing
// profile, a missing Downloads, or a regular file with that name all give the temporary folder.
TEST(ScreenshotFolder, DownloadsUnderTheProfileElseTheTemporaryFolder) {
  TempDir dir;
  const fs::path temp = dir / "tmp";
  EXPECT_EQ(screenshot_folder(std::nullopt, temp), temp);
  EXPECT_EQ(screenshot_folder(dir / "user", temp), temp);  // no Downloads there
  fs::create_directories(dir / "user");
  testing::write_text(dir / "user" / "Downloads", "a file, not a folder");
  EXPECT_EQ(screenshot_folder(dir / "user", temp), temp);
  fs::remove(dir / "user" / "Downloads");
  fs::create_directories(dir / "elsewhere");
  // Symbolic links are followed, yet the returned path keeps the link's own name rather than the
  // folder it resolves to.
  fs::create_directory_symlink(dir / "elsewhere", dir / "user" / "Downloads");  // links are followed
  EXPECT_EQ(screenshot_folder(dir / "user", temp), dir / "user" / "Downloads");
}

// What `xdg-user-dir DOWNLOAD` finds in a user-dirs.dirs file, for the home "/home/用户".
TEST(UserDirs, TheDownloadLineAsTheShellReadsIt) {
  // Per the rows, only a double-quoted value that is absolute or starts with "$HOME/" is accepted.
  // Inside the quotes, the backslash escapes the shell honours inside double quotes are undone and
  // other backslashes are kept. Any other expansion, an unclosed quote, text right after the quote
  // or a NUL byte gives no answer.
  const fs::path home = "/home/用户";
  const char* const header =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n";
  struct Case {
    std::string file;
    std::optional<fs::path> folder;
  };
  // Later lines win, but only valid ones: an invalid later line keeps the earlier answer. A valid
  // line that names the home folder itself, with or without a slash, turns the folder off even
  // after an earlier valid line.
  const Case cases[] = {
      {std::string(header) + "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_MUSIC_DIR=\"$HOME/音乐\"\n", home / "下载"},
      {"XDG_DOWNLOAD_DIR=\"/mnt/data/downloads\"", fs::path("/mnt/data/downloads")},
      {"  \tXDG_DOWNLOAD_DIR=\"$HOME/dl\"\t ", home / "dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\r\n", home / "dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\" # mine", home / "dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\\\ \\$c \\`d\\`\"", home / "a \"b\" \\ $c `d`"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\\b\\n\"", home / "a\\b\\n"},  // other backslashes stay
      {"XDG_DOWNLOAD_DIR=\"\\$HOME/dl\"", std::nullopt},             // a literal "$HOME": relative
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"", home / "second"},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"second\"", fs::path("/first")},  // the last valid line
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},      // turned off at last
      {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"~/Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/dl", std::nullopt},
      {"XDG_DOWNLOAD_DIR='$HOME/dl'", std::nullopt},
      {"XDG_DOWNLOAD_DIR = \"$HOME/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$USER\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/`id -un`\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"${HOME}/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEdl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl", std::nullopt},              // no closing quote
      {"XDG_DOWNLOAD_DIR=\"/a\"b", std::nullopt},                 // the shell reads "/ab"
      {"XDG_DOWNLOAD_DIR=\"/a\"#b", std::nullopt},
      {std::string("XDG_DOWNLOAD_DIR=\"/a\0b\"", 22), std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"/mnt/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/mnt/dl\"", std::nullopt},
      {header, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", std::nullopt},   // the home folder: turned off
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/home/用户/\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dirs_download(c.file, home), c.folder) << c.file;
  // A home given with a trailing slash still joins with a single separator: "/home/u/" and "dl"
  // give "/home/u/dl".
  EXPECT_EQ(user_dirs_download("XDG_DOWNLOAD_DIR=\"$HOME/dl\"", "/home/u/"), fs::path("/home/u/dl"));
}

// Each test gets a fresh TempDir as its working folder.
class ScreenshotTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ScreenshotTest, WritesTheDecodedBytesAndReplacesAnOlderFile) {
  const fs::path folder = dir_ / "Downloads";
  // The data is trimmed of surrounding whitespace before strict decoding, the missing Downloads
  // folder is created, and "shot" gains ".png".
  auto path = save_screenshot_to(folder, "  iVBORw0KGgo=\r\n", std::string("shot"), 1);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder / "shot.png").string());
  EXPECT_EQ(read_text(*path), "\x89PNG\r\n\x1a\n");

  // A second save under the same name replaces the file rather than choosing a new name.
  path = save_screenshot_to(folder, "YQ==", std::string("shot"), 2);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_text(*path), "a");

  // Empty data: an empty file.
  path = save_screenshot_to(folder, "   ", std::nullopt, 7);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (folder / "remote-7.png").string());
  EXPECT_EQ(read_text(*path), "");
}

TEST_F(ScreenshotTest, FailuresNameTheirStep) {
  // Decoding comes first, so bad data fails before any folder is created; the error puts the step
  // name before the decoder's own text.
  auto bad = save_screenshot_to(dir_ / "never", "Zg", std::string("x"), 1);
  EXPECT_EQ(bad, Result<std::string>(tessarin::fail("截图数据解码失败：invalid length 2: not a multiple of 4")));
  EXPECT_FALSE(fs::exists(dir_ / "never"));  // nothing touched

  testing::write_text(dir_ / "file", "");
  // A folder cannot be created under a regular file, so this fails at the folder-creation step.
  auto no_folder = save_screenshot_to(dir_ / "file" / "sub", "YQ==", std::string("x"), 1);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("创建截图目录失败：")) << no_folder.error();

  // The folder exists, but x.png is a directory, so opening the file for writing fails with the
  // operating system's text.
  fs::create_directories(dir_ / "ro" / "x.png");  // a folder where the file should go
  auto no_file = save_screenshot_to(dir_ / "ro", "YQ==", std::string("x"), 1);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "写入截图失败：Is a directory (os error 21)");
}

// The temporary folder is shared: a link planted at the screenshot's name is refused, and neither
// the link nor what it points at changes.
TEST_F(ScreenshotTest, ANameTakenByALinkIsRefusedAndItsTargetLeftAlone) {
  const fs::path folder = dir_ / "tmp";
  fs::create_directories(folder);
  testing::write_text(dir_ / "victim", "keep me");
  fs::create_symlink(dir_ / "victim", folder / "shot.png");
  fs::create_symlink(dir_ / "not-there", folder / "dangling.png");  // would create its target
  for (const char* name : {"shot", "dangling"}) {
    SCOPED_TRACE(name);
    const fs::path at = folder / (std::string(name) + ".png");
    // A link to an existing file and a dangling link get the same refusal, naming the full path,
    // and the link itself stays in place.
    EXPECT_EQ(save_screenshot_to(folder, "YQ==", std::string(name), 1),
              Result<std::string>(tessarin::fail("写入截图失败：" + at.string() + " 是一个符号链接，已拒绝写入")));
    EXPECT_TRUE(fs::is_symlink(at));
  }
  EXPECT_EQ(read_text(dir_ / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "not-there"));
}

// Order of folders in the command: USERPROFILE's Downloads, then HOME's Downloads, then TMPDIR.
// XDG_CONFIG_HOME points at a folder with no user-dirs.dirs, so the desktop's own download folder
// plays no part here.
TEST_F(ScreenshotTest, TheCommandUsesUserProfileThenHomeThenTheTemporaryFolder) {
  FakeApp app;
  fs::create_directories(dir_ / "profile" / "Downloads");
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "tmp");
  ScopedEnv tmp("TMPDIR", (dir_ / "tmp").c_str());
  ScopedEnv home("HOME", (dir_ / "home").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").c_str());  // no user-dirs.dirs there
  {
    ScopedEnv profile("USERPROFILE", (dir_ / "profile").c_str());
    EXPECT_EQ(run_command(app, "save_screenshot", {{"data", "YQ=="}, {"filename", "a"}}),
              Json((dir_ / "profile" / "Downloads" / "a.png").string()));
  }
  // With USERPROFILE unset for the rest of the test, the home folder is consulted next.
  ScopedEnv profile("USERPROFILE", nullptr);
  // No Downloads in the home folder yet: the temporary folder.
  EXPECT_EQ(run_command(app, "save_screenshot", {{"data", "YQ=="}, {"filename", "b"}}), Json((dir_ / "tmp" / "b.png").string()));
  fs::create_directories(dir_ / "home" / "Downloads");
  EXPECT_EQ(run_command(app, "save_screenshot", {{"data", "YQ=="}, {"filename", "c"}}),
            Json((dir_ / "home" / "Downloads" / "c.png").string()));

  // The generated name is bracketed by clock readings taken just before and after the call.
  const uint64_t before = unix_millis_now();
  // An empty data string and a null filename give an empty file under the generated name.
  auto path = run_command(app, "save_screenshot", {{"data", ""}, {"filename", nullptr}});
  const uint64_t after = unix_millis_now();
  ASSERT_TRUE(path);
  const std::string name = fs::path(path->get<std::string>()).filename().string();
  ASSERT_TRUE(name.starts_with("remote-") && name.ends_with(".png")) << name;
  // The digits between "remote-" (7 characters) and ".png" (4) are read as milliseconds.
  const uint64_t ms = std::stoull(name.substr(7, name.size() - 11));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_FALSE(run_command(app, "save_screenshot", {{"filename", "x"}}));  // data is required
}

// The desktop's own download folder first, when user-dirs.dirs in the configuration folder names
// one that exists; then ~/Downloads, then the temporary folder.
TEST(ScreenshotCommand, SavesIntoTheDesktopsDownloadFolder) {
  // Each row runs in a fresh TempDir. It holds a home with a regular file named notes, and a decoy
  // ~/.config/user-dirs.dirs naming home/wrong, which must be ignored whenever XDG_CONFIG_HOME is
  // set. The row's own file goes in the chosen configuration folder.
  struct Case {
    const char* name;
    bool config_env;            // XDG_CONFIG_HOME set (else ~/.config)
    const char* user_dirs;      // the user-dirs.dirs in the configuration folder; null: none
    std::vector<const char*> folders;  // made under the fake home (or the root of the fixture)
    const char* expected;       // the folder of the screenshot, under the fixture
  };
  const Case cases[] = {
      {"named under the home", true, "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", {"home/下载", "home/Downloads"}, "home/下载"},
      {"named in the default folder", false, "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", {"home/下载"}, "home/下载"},
      {"named absolutely", true, "XDG_DOWNLOAD_DIR=\"@/elsewhere/dl\"\n", {"elsewhere/dl"}, "elsewhere/dl"},
      {"named but missing", true, "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", {"home/Downloads"}, "home/Downloads"},
      {"named but missing, no Downloads", true, "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", {}, "tmp"},
      {"named but a file", true, "XDG_DOWNLOAD_DIR=\"$HOME/notes\"\n", {"home/Downloads"}, "home/Downloads"},
      {"turned off", true, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", {"home/Downloads"}, "home/Downloads"},
      {"no user-dirs file", true, nullptr, {"home/Downloads"}, "home/Downloads"},
      {"no user-dirs file, no Downloads", true, nullptr, {}, "tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeApp app;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    testing::write_text(dir / "home" / "notes", "a file, not a folder");
    for (const char* folder : c.folders) fs::create_directories(dir / folder);
    // Without XDG_CONFIG_HOME the command reads home/.config, where the row's file then overwrites
    // the decoy.
    const fs::path config = c.config_env ? dir / "config" : dir / "home" / ".config";
    // The default folder holds a user-dirs.dirs of its own that must not count while
    // XDG_CONFIG_HOME points elsewhere.
    fs::create_directories(dir / "home" / ".config");
    testing::write_text(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/wrong\"\n");
    fs::create_directories(dir / "home" / "wrong");
    fs::create_directories(config);
    if (c.user_dirs != nullptr) {
      std::string text = c.user_dirs;
      // The absolute folder is known only at run time, so the first '@' in the row's text is
      // replaced with the fixture's root.
      if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.path().string());
      testing::write_text(config / "user-dirs.dirs", text);
    } else {
      // When config is the default folder this removes the decoy; otherwise there is nothing to
      // remove, and the call does nothing.
      fs::remove(config / "user-dirs.dirs");
    }
    ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv profile("USERPROFILE", nullptr);
    // A null value unsets the variable, so the default folder under home is used.
    ScopedEnv config_env("XDG_CONFIG_HOME", c.config_env ? config.c_str() : nullptr);
    EXPECT_EQ(run_command(app, "save_screenshot", {{"data", "YQ=="}, {"filename", "shot"}}),
              Json((dir / c.expected / "shot.png").string()));
  }
}

// chosen registers a path as picked in the fake save dialog and returns it; save_file_chunk
// refuses paths that were never chosen.
class FileChunkTest : public ::testing::Test {
 protected:
  std::string chosen(const char* name) {
    const std::string path = (dir_ / name).string();
    app_.choose_in_save_dialog(path);
    return path;
  }
  TempDir dir_;
  FakeApp app_;
};

TEST_F(FileChunkTest, TruncateStartsTheFileAndLaterChunksAppend) {
  const std::string path = chosen("received.bin");
  testing::write_text(path, "old contents that must go");
  // truncate true replaces the old contents and truncate false appends; the data here is a JSON
  // array of byte values.
  ASSERT_EQ(run_command(app_, "save_file_chunk", {{"path", path}, {"data", {1, 2, 3}}, {"truncate", true}}), Json());
  ASSERT_EQ(run_command(app_, "save_file_chunk", {{"path", path}, {"data", {255, 0}}, {"truncate", false}}), Json());
  EXPECT_EQ(read_text(path), std::string("\x01\x02\x03\xff\x00", 5));

  // Empty data with truncate empties the file.
  ASSERT_EQ(run_command(app_, "save_file_chunk", {{"path", path}, {"data", Json::array()}, {"truncate", true}}), Json());
  EXPECT_EQ(read_text(path), "");

  // A later chunk to a missing file creates it.
  const std::string fresh = chosen("fresh.bin");
  // With truncate false, a missing file is created rather than refused.
  ASSERT_EQ(run_command(app_, "save_file_chunk", {{"path", fresh}, {"data", {65}}, {"truncate", false}}), Json());
  EXPECT_EQ(read_text(fresh), "A");
}

TEST_F(FileChunkTest, OnlyPathsFromTheSaveDialogAreWritten) {
  const std::string elsewhere = (dir_ / "bashrc").string();
  testing::write_text(elsewhere, "keep me");
  // A path the dialog never returned fails at the opening step, and the existing file keeps its
  // contents even with truncate set.
  const auto refused = run_command(app_, "save_file_chunk", {{"path", elsewhere}, {"data", {65}}, {"truncate", true}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("打开文件失败：")) << refused.error();
  EXPECT_EQ(read_text(elsewhere), "keep me");
  const std::string missing = (dir_ / "new.txt").string();
  // A missing path outside the dialog is not created either.
  EXPECT_FALSE(run_command(app_, "save_file_chunk", {{"path", missing}, {"data", {65}}, {"truncate", true}}));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileChunkTest, OpenFailuresAndBadBytes) {
  // The dialog may hand out a path whose folder does not exist; opening then fails with the
  // system's message, and no folders are created.
  const std::string in_missing_folder = chosen("no/such/folder.bin");
  EXPECT_EQ(run_command(app_, "save_file_chunk", {{"path", in_missing_folder}, {"data", {1}}, {"truncate", true}}),
            Result<Json>(tessarin::fail("打开文件失败：No such file or directory (os error 2)")));
  const std::string path = chosen("a.bin");
  // 256 does not fit in a byte, so the array is refused.
  EXPECT_FALSE(run_command(app_, "save_file_chunk", {{"path", path}, {"data", {256}}, {"truncate", true}}));
  // Base64 text is the pages' compact form; anything but strict Base64 is refused.
  EXPECT_FALSE(run_command(app_, "save_file_chunk", {{"path", path}, {"data", "AQ="}, {"truncate", true}}));
  EXPECT_FALSE(run_command(app_, "save_file_chunk", {{"path", path}, {"data", "AQ\n=="}, {"truncate", true}}));
  // None of the refused chunks created the file, even with truncate set.
  EXPECT_FALSE(fs::exists(path));
  // Text chunks and array chunks mix on one path: the appended byte 68 completes the expected
  // "ABCD".
  EXPECT_EQ(run_command(app_, "save_file_chunk", {{"path", path}, {"data", "QUJD"}, {"truncate", true}}), Json());
  EXPECT_EQ(run_command(app_, "save_file_chunk", {{"path", path}, {"data", {68}}, {"truncate", false}}), Json());
  EXPECT_EQ(read_text(path), "ABCD");
}

}  // namespace
}  // namespace tessarin
