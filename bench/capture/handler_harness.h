// What a CaptureHandler needs to run outside a session: a frame read from the X server's pixel
// buffer, a channel that copies each message, a clock under which every frame is due and a
// control that is never asked to stop anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "context/app.h"
#include "platform/screen_capturer.h"
#include "platform/x11/x_server_pixel_buffer.h"

namespace tessarin::bench {

class BufferFrame final : public CapturedFrame {
 public:
  explicit BufferFrame(XServerPixelBuffer& buffer) : buffer_(buffer) {}
  uint32_t width() const override { return uint32_t(buffer_.rect().width); }
  uint32_t height() const override { return uint32_t(buffer_.rect().height); }
  Result<PixelView> read_pixels() override { return buffer_.read(); }

 private:
  XServerPixelBuffer& buffer_;
};

// A send copies the message once, as handing it to the page does at the least.
class CopyingChannel final : public Channel {
 public:
  Status send(std::span<const uint8_t> bytes) override {
    last.assign(bytes.begin(), bytes.end());
    return {};
  }
  std::vector<uint8_t> last;
};

// Each read is a second after the last.
class LeapingClock final : public MonotonicClock {
 public:
  time_point now() override { return t_ += std::chrono::seconds(1); }

 private:
  time_point t_{std::chrono::hours(1)};
};

class NoControl final : public CaptureControl {
 public:
  void stop() override {}
};

}  // namespace tessarin::bench
