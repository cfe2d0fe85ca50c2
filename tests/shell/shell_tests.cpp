// The webview shell through real pages, under an Xvfb of our own: runs the shell harness
// (tests/shell/harness.cpp) and reads what it and its pages checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Runs the shell harness binary as child processes under a private Xvfb and checks what they
// print, their exit status, and the files they leave behind. Child starts a process with the
// current environment plus overrides and its standard output on a pipe, reads that pipe line by
// line against deadlines, and reaps the process in finish. Display, a global test environment,
// starts Xvfb once before any test and builds the base environment (display, private home and XDG
// folders, session bus address), which env_with extends for each run. Pages runs the harness once
// per suite and parses its CHECK lines into a map that each test looks up by name. Notifications
// starts a private dbus-daemon and a fake notification service, and Process covers the single
// instance, a fatal setup error, exit codes, signals and log flushing.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A child process with its standard output on a pipe (standard error is passed through unless
// merged into the pipe).
class Child {
 public:
  // The child's environment is the current one copied into a sorted map, then overridden, so an
  // override such as DISPLAY replaces the inherited value instead of appearing twice. The pipe is
  // close-on-exec so the child does not inherit its ends. The dup2 onto descriptor 1 gives the
  // child a copy without that flag. Only standard output, and standard error when merge_stderr is
  // set, point into the pipe.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
        const std::string& cwd = {}, bool merge_stderr = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      // Entries without '=' are skipped, and a later entry with the same name replaces an earlier
      // one.
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env_overrides) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn takes non-const char pointers, so argv is copied into strings whose data() is
    // writable.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn does no PATH search, so argv[0] must be a path to the executable, as
    // SHELL_HARNESS and the /usr/bin paths are.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read never sees end of file and finish only stops
    // at its deadline.
    close(out[1]);
    out_ = out[0];
  }
  // A process that finish has not reaped is killed and waited for, so no test leaves a running
  // harness or a zombie behind.
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until a line starting with `prefix` arrives; returns that line.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::seconds limit) {
    // scanned_ marks the start of the first line not yet looked at, so lines already returned or
    // skipped are not seen again. Lines that do not match are consumed, and a partial line waits
    // for more input. For example, with the buffer "abc\nREADY 1\n" and the prefix "READY", abc is
    // skipped, "READY 1" is returned and scanned_ becomes 12. The result is nullopt at the
    // deadline or at end of file.
    auto end = Clock::now() + limit;
    while (true) {
      size_t nl;
      while ((nl = buffer_.find('\n', scanned_)) != std::string::npos) {
        std::string line = buffer_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        // rfind with position 0 only matches at the start, so this is a starts-with test.
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (!read_some(end)) return std::nullopt;
    }
  }

  // Sends the signal and returns at once; finish observes the outcome.
  void signal(int number) const { ::kill(pid_, number); }

  // Waits for the end; the whole output and the wait status.
  std::pair<std::string, int> finish(std::chrono::seconds limit) {
    // Reads to end of file or the deadline, then polls waitpid every 20 ms against the same
    // deadline, and kills with SIGKILL once the deadline passes. The returned text is the whole
    // buffer, including lines that wait_line already consumed.
    auto end = Clock::now() + limit;
    while (read_some(end)) {
    }
    int status = 0;
    while (true) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
    // Recording the status tells the destructor the process is already reaped.
    status_ = status;
    return {buffer_, status};
  }

 private:
  bool read_some(Clock::time_point end) {
    // The time left is rounded down to whole milliseconds, so less than 1 ms left counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A hangup also makes poll return, and the read below then returns 0, which ends the reading.
    if (poll(&p, 1, int(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof(chunk));
    // Returns false at end of file or on a read error, so finish's read loop ends there.
    if (n <= 0) return false;
    buffer_.append(chunk, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
  std::optional<int> status_;
};

// The process id in the name keeps concurrent runs of this program apart. remove_all clears
// anything left by an earlier run with the same name. The folder is made owner-only (0700), as an
// XDG runtime folder requires.
fs::path make_temp_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("shell-tests-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

// An Xvfb for the whole test program, and the environment every harness run gets.
class Display : public ::testing::Environment {
 public:
  // Filled in by SetUp before any test runs, and read by env_with and by tests that use it
  // unchanged.
  static std::map<std::string, std::string> env;

  // With -displayfd, Xvfb picks a free display number and writes it to the given descriptor,
  // followed by a newline. The pipe is not close-on-exec, so Xvfb inherits the write end. The
  // parent closes its own copy so that reading ends when Xvfb's output ends.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    // -nolisten tcp keeps the server on local connections only.
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&xvfb_, args[0], nullptr, nullptr, args.data(), environ), 0);
    close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    home_ = make_temp_dir("home");
    // HOME and every XDG folder point into a fresh temporary folder, so the shell neither reads
    // nor writes the user's configuration. The session bus address keeps harness runs off the
    // user's bus unless a test overrides it.
    env = {{"DISPLAY", ":" + number},
           {"QT_QPA_PLATFORM", "xcb"},
           {"HOME", home_.string()},
           {"XDG_CONFIG_HOME", (home_ / ".config").string()},
           {"XDG_DATA_HOME", (home_ / ".local/share").string()},
           {"XDG_CACHE_HOME", (home_ / ".cache").string()},
           {"XDG_RUNTIME_DIR", make_temp_dir("runtime").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    // Chromium refuses to run sandboxed as root.
    if (geteuid() == 0) env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  }
  // Xvfb is sent SIGTERM and reaped before the home folder is removed.
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    fs::remove_all(home_);
  }

 private:
  pid_t xvfb_ = -1;
  fs::path home_;
};

std::map<std::string, std::string> Display::env;
// Registering during static initialisation makes the environment exist before the tests start; the
// test framework owns the object from here on.
const auto* const display = ::testing::AddGlobalTestEnvironment(new Display);

// extra is taken by value, and its entries win over the base environment.
std::map<std::string, std::string> env_with(std::map<std::string, std::string> extra) {
  auto env = Display::env;
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// ---- real pages through the bridge

struct CheckResult {
  bool pass;
  std::string detail;
};

class Pages : public ::testing::Test {
 protected:
  // The harness runs once for the whole suite, with up to 180 s, and every test reads the shared
  // results. A line reads "CHECK PASS <name>\t<detail>"; any other word at offset 6 counts as a
  // failure. For example, "CHECK FAIL x\toops" gives x = {false, "oops"}.
  static void SetUpTestSuite() {
    Child harness({SHELL_HARNESS, "pages"}, env_with({{"APPDATA", make_temp_dir("appdata").string()}}));
    auto [out, status] = harness.finish(std::chrono::seconds(180));
    output_ = out;
    exited_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // DONE only counts as a line on its own.
      if (line == "DONE") done_ = true;
      if (line.rfind("CHECK ", 0) != 0) continue;
      bool pass = line.compare(6, 5, "PASS ") == 0;
      auto rest = line.substr(11);
      auto tab = rest.find('\t');
      auto name = rest.substr(0, tab);
      auto detail = tab == std::string::npos ? "" : rest.substr(tab + 1);
      // A failure is kept against a later pass of the same name, and the first failure's detail is
      // kept against later failures. A pass followed by a failure ends as the failure.
      if (results_.contains(name) && !results_[name].pass) continue;  // a failure sticks
      results_[name] = {pass, detail};
    }
  }

  // Each named check must have run and passed.
  static void expect_passed(const std::vector<std::string>& names) {
    // Names are compared as whole strings, so a check renamed in the harness shows up here as "did
    // not run", separately from a check that ran and failed.
    for (const auto& name : names) {
      auto it = results_.find(name);
      if (it == results_.end()) {
        ADD_FAILURE() << "check did not run: " << name;
        continue;
      }
      EXPECT_TRUE(it->second.pass) << name << ": " << it->second.detail;
    }
  }

  static inline std::string output_;
  static inline bool exited_ok_ = false;
  static inline bool done_ = false;
  static inline std::map<std::string, CheckResult> results_;
};

TEST_F(Pages, RunToTheEndAndNoCheckFails) {
  EXPECT_TRUE(done_) << output_;
  EXPECT_TRUE(exited_ok_);
  // Also covers checks that no other test names.
  for (const auto& [name, result] : results_) EXPECT_TRUE(result.pass) << name << ": " << result.detail;
}

TEST_F(Pages, InvokeResolvesRejectsAndQueues) {
  expect_passed({"a call made before the bridge is ready is queued", "invoke resolves with the command result",
                 "invoke rejects with the plain error text", "an answer from a task thread arrives",
                 "unknown command \"no_such_command\" rejects", "unknown command \"Echo\" rejects",
                 "unknown command \"echo \" rejects", "a command dropped without an answer rejects",
                 "only the first answer counts", "typed arrays travel as arrays of numbers",
                 "the command sees the calling window", "commands work from an ungranted window",
                 "calls made together each get their own answer",
                 "two hundred calls made together all come back to their callers",
                 "answers meant for the page before a reload are dropped"});
}

TEST_F(Pages, LongStringsTravelBesideTheText) {
  expect_passed({"a long string reaches the command unchanged: exactly 64 Ki characters",
                 "a long string reaches the command unchanged: one character under",
                 "a long string reaches the command unchanged: nested in arrays and objects, two of them",
                 "a long string reaches the command unchanged: the whole argument",
                 "long strings do not travel in the JSON text",
                 "a placeholder naming a long string not sent is refused"});
}

// However deep a call's arguments nest, the answer is a refusal with the usual text; the harness
// living to the end is the rest of the proof.
TEST_F(Pages, ArgumentsNestedTooDeepAreRefused) {
  expect_passed({"arguments nested 1,000 deep reach the command", "a call nested 10,000 deep is refused",
                 "arguments nested 1001 deep past the page's bridge are refused",
                 "arguments nested 100000 deep past the page's bridge are refused", "the deep window finished"});
  EXPECT_TRUE(exited_ok_);
}

TEST_F(Pages, AssetsServeOurPagesOnly) {
  expect_passed({"the page was served with its query", "pages are a secure context", "pages are UTF-8 HTML",
                 "browser arguments reach the engine",
                 "the query is no part of the asset key", "assets carry a content type", "a missing asset fails",
                 "the bare root fails", "frames get no bridge", "pages open no new windows", "navigation away from our assets is refused"});
}

TEST_F(Pages, ChannelsDeliverBytesAndEndWithTheirDocument) {
  expect_passed({"a channel delivers every send once, in order, byte-exact", "channel frames are standalone arrays",
                 "a channel belongs to its own window only", "a channel survives a same-document navigation",
                 "frames sent together arrive apart, byte-exact",
                 "a channel survives a refused navigation", "twelve channels of one page all deliver",
                 "a full backlog fails the send at once on the GUI thread", "the frames within the backlog still arrive",
                 "a channel works before its window closes", "the channel window closed itself",
                 "channel send fails once its window is destroyed", "channel send fails after its window closed",
                 "a channel works before its page reloads", "channel send fails after its page reloaded",
                 "the reloading window finished"});
}

TEST_F(Pages, EventsReachEveryWindow) {
  expect_passed({"an event emitted by another page arrives", "a native emit from a task thread reaches every window",
                 "a page emit reaches every window, itself included", "after unlisten the handler gets nothing"});
}

TEST_F(Pages, ShellOperationsFollowTheGrants) {
  expect_passed({"an ungranted window may not close itself", "an ungranted window may not listen",
                 "an ungranted window may not emit", "the ungranted window finished",
                 "store:get is refused where no grant names it", "store:set is refused where no grant names it",
                 "clipboard:write-text is refused where no grant names it",
                 "clipboard:read-text is refused where no grant names it",
                 "opener:open-url is refused where no grant names it",
                 "window:minimize is refused where no grant names it",
                 "window:start-dragging is refused where no grant names it",
                 "event:emit-to is refused where no grant names it", "an unknown operation rejects",
                 "a granted operation with a bad argument rejects", "granted window operations resolve",
                 "the save dialog answers the chosen path", "a path from the save dialog is remembered",
                 "a cancelled save dialog answers null"});
}

TEST_F(Pages, NativeWindowsTrayAndFacilities) {
  expect_passed({"context window exists", "a second window with the same label is refused",
                 "unknown window is an error", "hide and show", "focus and maximize switch",
                 "a close request a listener prevents keeps the window", "tray builds without a tray host",
                 "a second tray with the same id is refused", "a tray without an icon image is refused",
                 "tray menu item fires", "unknown tray menu item is an error", "tray click reaches the icon handler",
                 "tray tooltip changes", "unknown tray id is an error",
                 "notification without a notification host is an error", "clipboard text is written",
                 "a malformed URL is not opened", "store file names stay inside the data folder",
                 "unchosen path is not a save-dialog path"});
}

// ---- desktop notifications over a private session bus

// A session bus of our own: a dbus-daemon with no service files, so only what a test starts is
// on it.
class SessionBus {
 public:
  // The counter gives each bus its own folder within the run. With unix:dir the daemon makes a
  // socket in that folder, and --print-address prints the full address. That address is taken as
  // it stands from the first line starting with "unix:". If no such line arrives within 10 s,
  // address_ stays empty, which the test asserts against. The empty override map means the daemon
  // inherits this program's environment.
  SessionBus() : dir_(make_temp_dir("bus-" + std::to_string(++count_))) {
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" PRIVATE_BUS_CONFIG,
                                             "--address=unix:dir=" + dir_.string(), "--nofork", "--print-address"},
                    std::map<std::string, std::string>{});
    if (auto line = daemon_->wait_line("unix:", std::chrono::seconds(10))) address_ = *line;
  }
  ~SessionBus() {
    // Resetting the Child kills and reaps the daemon, because finish was never called, before its
    // socket folder is removed.
    daemon_.reset();
    fs::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  std::optional<Child> daemon_;
  std::string address_;
};

struct NotifyCase {
  const char* name;
  // NoBus gives an address to a socket that does not exist. NoService gives a private bus with
  // nothing on it. Answering and Refusing also start the fake service, with --refuse for Refusing.
  enum { NoBus, NoService, Answering, Refusing } bus;
  const char* error;  // a part of the error text; null when the notification must be shown
};

class Notifications : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(Notifications, ReachTheNotificationServiceOrFailWithItsReason) {
  const NotifyCase& c = GetParam();
  const std::string title = "Tessarin", body = "有人正在远程连接你的电脑";
  std::optional<SessionBus> bus;
  std::optional<Child> daemon;
  // The default address names a socket path under the temporary folder; only the NoBus case keeps
  // it.
  std::string address = "unix:path=" + (fs::temp_directory_path() / "no-such-bus-socket").string();
  if (c.bus != NotifyCase::NoBus) {
    bus.emplace();
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    address = bus->address();
  }
  // The fake service must print READY before the harness starts, so that it is already on the bus
  // when the harness calls.
  if (c.bus == NotifyCase::Answering || c.bus == NotifyCase::Refusing) {
    std::vector<std::string> argv = {FAKE_NOTIFICATIONS};
    if (c.bus == NotifyCase::Refusing) argv.push_back("--refuse");
    daemon.emplace(argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}});
    ASSERT_TRUE(daemon->wait_line("READY", std::chrono::seconds(10))) << "the notification daemon did not start";
  }

  Child harness({SHELL_HARNESS, "notify", title, body}, env_with({{"DBUS_SESSION_BUS_ADDRESS", address}}));
  // The harness reports exactly one NOTIFIED line: "NOTIFIED OK", or "NOTIFIED FAIL" and a tab
  // followed by the error text, which is matched below as a substring.
  auto result = harness.wait_line("NOTIFIED ", std::chrono::seconds(60));
  ASSERT_TRUE(result) << "the harness did not report";
  auto [_, status] = harness.finish(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (c.error == nullptr) {
    EXPECT_EQ(*result, "NOTIFIED OK");
  } else {
    EXPECT_EQ(result->rfind("NOTIFIED FAIL\t", 0), 0u) << *result;
    EXPECT_NE(result->find(c.error), std::string::npos) << *result;
  }

  // Only the cases that started the fake service can inspect the call it received.
  if (!daemon) return;
  // The daemon saw exactly one call, with every argument as the notification protocol wants it.
  auto call = daemon->wait_line("NOTIFY ", std::chrono::seconds(5));
  ASSERT_TRUE(call) << "the daemon got no call";
  // substr(7) skips "NOTIFY ". The comparison is of whole objects, so an extra, missing or
  // differently typed field fails.
  EXPECT_EQ(nlohmann::json::parse(call->substr(7)),
            nlohmann::json({{"app_name", "ShellHarness"},
                            {"replaces_id", 0},
                            {"app_icon", ""},
                            {"summary", title},
                            {"body", body},
                            {"actions", nlohmann::json::array()},
                            {"hints", {{"desktop-entry", "com.kestrowl.host"}}},
                            {"expire_timeout", -1}}));
  // A second call is looked for during 1 s only.
  EXPECT_FALSE(daemon->wait_line("NOTIFY ", std::chrono::seconds(1))) << "a second call arrived";
}

// The lambda names each instance after its case name, for example
// Shell/Notifications.ReachTheNotificationServiceOrFailWithItsReason/Shown.
INSTANTIATE_TEST_SUITE_P(
    Shell, Notifications,
    ::testing::Values(NotifyCase{"Shown", NotifyCase::Answering, nullptr},
                      NotifyCase{"RefusedByTheService", NotifyCase::Refusing,
                                 "org.freedesktop.Notifications.Error.Refused: refused by the test daemon"},
                      NotifyCase{"NoServiceOnTheBus", NotifyCase::NoService,
                                 "no desktop notification service is running (org.freedesktop.DBus.Error.ServiceUnknown"},
                      NotifyCase{"NoSessionBus", NotifyCase::NoBus, "no D-Bus session bus: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- process life

TEST(Process, ASecondStartHandsOverAndExitsWithZero) {
  // The single instance is keyed on XDG_RUNTIME_DIR. The first run must print READY before the
  // second starts, so that the second finds it running.
  auto runtime = make_temp_dir("instance");
  auto env = env_with({{"XDG_RUNTIME_DIR", runtime.string()}});
  Child first({SHELL_HARNESS, "instance"}, env);
  ASSERT_TRUE(first.wait_line("READY", std::chrono::seconds(60)));

  // An instance keyed on another runtime folder is independent of the first.
  auto other_runtime = make_temp_dir("instance-other");
  Child independent({SHELL_HARNESS, "instance"}, env_with({{"XDG_RUNTIME_DIR", other_runtime.string()}}));
  EXPECT_TRUE(independent.wait_line("READY", std::chrono::seconds(60)));

  // The second run uses "/" as its working folder and adds a non-ASCII argument, so that both can
  // be checked after the handover. It must exit 0 and print nothing.
  Child second({SHELL_HARNESS, "instance", "hello", "世界"}, env, "/");
  auto [second_out, second_status] = second.finish(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0) << second_status;
  EXPECT_EQ(second_out, "") << "the second start must show nothing of its own";

  auto handed = first.wait_line("SECOND ", std::chrono::seconds(30));
  ASSERT_TRUE(handed);
  auto tab = handed->find('\t');
  // The line reads "SECOND <JSON argument array>\t<working folder>", so the JSON lies between the
  // 7-character prefix and the tab.
  auto args = nlohmann::json::parse(handed->substr(7, tab - 7));
  EXPECT_EQ(args, nlohmann::json({SHELL_HARNESS, "instance", "hello", "世界"}));
  EXPECT_EQ(handed->substr(tab + 1), "/");
  auto [first_out, first_status] = first.finish(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);

  // A start on the other runtime folder hands over to the independent instance. That instance then
  // reports a SECOND line and ends; the ender's own result is not checked.
  Child ender({SHELL_HARNESS, "instance"}, env_with({{"XDG_RUNTIME_DIR", other_runtime.string()}}));
  ender.finish(std::chrono::seconds(30));
  auto [independent_out, independent_status] = independent.finish(std::chrono::seconds(30));
  EXPECT_NE(independent_out.find("SECOND "), std::string::npos);
  fs::remove_all(runtime);
  fs::remove_all(other_runtime);
}

TEST(Process, ASetupErrorIsFatal) {
  auto tmp = make_temp_dir("fatal");
  // Standard error is merged into the pipe so its text is searchable. TMPDIR points at a fresh
  // folder, so any file there with "crash" in its name belongs to this run and is appended to the
  // text searched.
  Child harness({SHELL_HARNESS, "setup-fail"}, env_with({{"TMPDIR", tmp.string()}}), {}, true);
  auto [out, status] = harness.finish(std::chrono::seconds(60));
  // An abort ends the process by a signal, so a normal exit with any code fails this check.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the process must abort, status " << status;
  // The failure is recorded in the crash log, or on standard error.
  std::string crash_log = out;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().find("crash") != std::string::npos) {
      std::ifstream in(entry.path());
      crash_log.append(std::istreambuf_iterator<char>(in), {});
    }
  EXPECT_NE(crash_log.find("Failed to setup app: error encountered during setup hook: boom"), std::string::npos)
      << crash_log;
  fs::remove_all(tmp);
}

TEST(Process, ExitEndsWithItsCodeAfterFlushingStores) {
  auto appdata = make_temp_dir("exit");
  // The harness is expected to exit with code 7 only after its store reaches disk in the fresh
  // APPDATA folder.
  Child harness({SHELL_HARNESS, "exit"}, env_with({{"APPDATA", appdata.string()}}));
  auto [out, status] = harness.finish(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  std::ifstream in(appdata / "com.kestrowl.host" / "settings.json");
  ASSERT_TRUE(in.good());
  // Parsing with exceptions off means malformed content does not throw here.
  auto stored = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(stored.value("written", ""), "before exit");
  fs::remove_all(appdata);
}

// A second end signal while the program winds down from the first ends it at once, by that signal.
TEST(Process, ASecondEndSignalDuringTheWindDownEndsItAtOnce) {
  // Uses the base environment unchanged, with no folders of its own.
  Child harness({SHELL_HARNESS, "wind-down"}, Display::env);
  ASSERT_TRUE(harness.wait_line("READY", std::chrono::seconds(60)));
  harness.signal(SIGTERM);
  ASSERT_TRUE(harness.wait_line("WINDING DOWN", std::chrono::seconds(30)));
  // The second SIGTERM arrives while the first wind-down is still running. The status must then
  // show death by SIGTERM rather than a normal exit.
  harness.signal(SIGTERM);
  // The wind-down takes a minute; well before that the process must be gone.
  const auto [out, status] = harness.finish(std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// What the wind-down logs last is in the daily log when the process has ended, however far
// behind the log's writer was.
TEST(Process, TheLastLineOfTheWindDownReachesTheLog) {
  auto appdata = make_temp_dir("exit-log");
  // The logs folder lies under the fresh APPDATA folder, and every file in it is concatenated
  // before searching.
  Child harness({SHELL_HARNESS, "exit-log"}, env_with({{"APPDATA", appdata.string()}}));
  const auto [out, status] = harness.finish(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log;
  for (const auto& entry : fs::directory_iterator(appdata / "kestrowl-host" / "logs")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("[INFO] [harness] line 4999\n"), std::string::npos);
  // On failure only the last 200 characters are shown, or the whole log if it is shorter.
  EXPECT_TRUE(log.ends_with(" [INFO] [app] 程序退出\n")) << log.substr(log.size() > 200 ? log.size() - 200 : 0);
  fs::remove_all(appdata);
}

}  // namespace
