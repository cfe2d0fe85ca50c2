// The pixels of one rectangle of the root window, read from the X server on request. Uses one
// MIT-SHM image for every read when the server shares memory with us, otherwise XGetImage per
// read. Either way the pixels come as B, G, R, X (32 bits per pixel, 24-bit depth); a server
// with another layout is refused when the buffer is made.
#pragma once

#include "platform/x11/x11_headers.h"

#include <memory>

#include "base/result.h"
#include "platform/captured_monitor.h"
#include "platform/screen_capturer.h"

namespace tessarin {

class XServerPixelBuffer {
 public:
  // `display` must outlive the buffer. `shared_memory` false reads with XGetImage only.
  static Result<XServerPixelBuffer> create(Display* display, Window root, MonitorRect rect,
                                           bool shared_memory = true);

  XServerPixelBuffer(XServerPixelBuffer&&) noexcept;
  XServerPixelBuffer& operator=(XServerPixelBuffer&&) noexcept;
  ~XServerPixelBuffer();

  const MonitorRect& rect() const { return rect_; }
  bool uses_shared_memory() const { return shm_ != nullptr; }
  // Reads the rectangle now; the view stays valid until the next read.
  Result<PixelView> read();

 private:
  struct ImageDeleter {
    void operator()(XImage* image) const;
  };
  using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;
  class SharedImage;

  XServerPixelBuffer(Display* display, Window root, MonitorRect rect);

  Display* display_;
  Window root_;
  MonitorRect rect_;
  std::unique_ptr<SharedImage> shm_;  // null: XGetImage per read
  ImagePtr last_image_;               // the fallback's latest image
};

}  // namespace tessarin
