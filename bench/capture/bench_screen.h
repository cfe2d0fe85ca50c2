// The screen the capture benchmarks grab: an Xvfb of their own and a client window covering it,
// showing a still picture (UI-like or noise) or an animation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/xvfb_server.h"

namespace tessarin::bench {

// B,G,R,X pictures of width × height.
std::vector<uint8_t> ui_like_picture(int width, int height);
std::vector<uint8_t> noise_picture(int width, int height);

class BenchScreen {
 public:
  // `server_args`: more arguments for the Xvfb (for example "-extension", "DAMAGE").
  BenchScreen(int width, int height, const std::vector<std::string>& server_args = {});
  ~BenchScreen();
  bool ok() const;
  const std::string& display() const { return server_.display(); }
  pid_t server_pid() const { return server_.pid(); }
  int width() const { return width_; }
  int height() const { return height_; }

  // Shows a picture full-screen and waits until the server has it.
  void show(const std::vector<uint8_t>& bgrx);
  // Moves a block across the screen every 5 ms on a thread of its own until stop_animation().
  void start_animation();
  void stop_animation();

 private:
  struct Client;
  int width_, height_;
  testing::XvfbServer server_;
  std::unique_ptr<Client> client_;
  std::atomic<bool> animate_{false};
  std::thread animator_;
};

}  // namespace tessarin::bench
