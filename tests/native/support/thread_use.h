// What the kernel counts for one thread of this process, read from /proc: how often it went to
// sleep of its own accord and the CPU time it ran. Tests of idle workers look at the worker alone,
// so neither the test's other threads nor a sanitizer's own threads count, and a busy machine
// (which adds involuntary switches and waiting, not sleeps or CPU) does not change the answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tessarin::testing {

struct ThreadUse {
  long sleeps = -1;
  double cpu_seconds = -1;
};

// The id of this process's thread named `name`, if there is one.
inline std::optional<pid_t> thread_named(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return std::nullopt;
}

// Fields stay -1 when the thread has gone.
inline ThreadUse thread_use(pid_t tid) {
  ThreadUse use;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::stol(line.substr(line.find(':') + 1));
  }
  // Linux names a thread's CPU clock after its id: (~tid << 3) | 6, the scheduler clock of that
  // one thread (what pthread_getcpuclockid answers).
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec t{};
  if (clock_gettime(clock, &t) == 0) use.cpu_seconds = t.tv_sec + t.tv_nsec / 1e9;
  return use;
}

// Whether the thread is still there (it has not ended).
inline bool thread_alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// The timeout in milliseconds of the poll() the thread sleeps in right now; nothing while it runs,
// sleeps in another call, or has gone. Read from the system call the kernel shows for a sleeping
// thread (x86-64 numbering).
inline std::optional<int> poll_timeout_ms(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string fds, count, timeout;
  if (!(syscall >> number >> fds >> count >> timeout)) return std::nullopt;  // "running"
  constexpr long kPoll = 7;
  if (number != kPoll) return std::nullopt;
  return static_cast<int>(static_cast<uint32_t>(std::stoull(timeout, nullptr, 16)));
}

// Whether the thread sleeps right now (waits on a lock, a condition or a join); false once it
// has gone. Being preempted leaves it runnable, so a busy machine does not make this true.
inline bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state == 'S' || state == 'D';
}

}  // namespace tessarin::testing
