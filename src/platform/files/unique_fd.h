// A file descriptor of our own, and writing a whole buffer to a descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessarin {

// Owns one open descriptor (or none, -1) and closes it once.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes it now and answers close()'s result (0 when none was open): a close can report a
  // failed write that the writes themselves did not.
  int reset();

 private:
  int fd_;
};

// Writes all of `data`, again after an interrupting signal. Answers 0, or the error number of
// the write that failed (EIO for one that took nothing); errno holds the same number.
int write_all(int fd, std::string_view data);
inline int write_all(int fd, std::span<const uint8_t> data) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace tessarin
