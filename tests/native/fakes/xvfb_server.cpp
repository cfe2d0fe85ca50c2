/*
 * Starts an Xvfb server as a child process and reads the display number it picked from a pipe
 * handed over with -displayfd. It then sets DISPLAY to that number so later clients of the process
 * connect there. stop(), which the destructor also calls, sends SIGTERM and reaps the child.
 * xrandr() spawns the xrandr tool against the same display and answers its exit status.
 */
#include "fakes/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// Children get this process's current environment, including a DISPLAY set by an earlier server.
extern char** environ;

namespace tessarin::testing {
namespace {

// `quiet`: standard error goes to /dev/null (Xvfb reports every display number it finds taken).
pid_t spawn(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // -1 means spawning failed and no child exists.
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Answers the exit code of a normal exit, and -1 for a child ended by a signal, such as an Xvfb
  // stopped by SIGTERM.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                "+extension", "RANDR", "+extension", "MIT-SHM", "-noreset", "-nolisten", "tcp"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawn(args, true);
  // Once the parent closes its copy, only the server holds the write end, so the server's exit
  // ends read() with EOF instead of waiting out the poll.
  close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads one character at a time until a newline, EOF or 20 s without data, so "99\n" gives
  // ":99". If spawning failed, pid_ is -1, nothing is read, display_ stays empty and running() is
  // false.
  while (pid_ > 0 && poll(&p, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  (void)wait_for(pid_);
  pid_ = -1;
}

int XvfbServer::xrandr(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"xrandr", "-display", display_};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = spawn(all);
  return pid < 0 ? -1 : wait_for(pid);
}

}  // namespace tessarin::testing
