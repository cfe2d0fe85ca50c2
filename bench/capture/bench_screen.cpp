/*
 * Builds the benchmark pictures and runs the benchmark screen. Both picture builders fill B,G,R,X
 * byte vectors from fixed-seed generators, so every run sees the same pixels. BenchScreen starts
 * its Xvfb at width×height×24 and opens one client connection. That connection maps an
 * override-redirect window over the whole root and draws pictures into it through one GC. The
 * animation opens a second connection on its own thread, so it never shares a Display with show().
 * The destructor stops the animation before closing the client connection.
 */
#include "bench_screen.h"

#include <chrono>
#include <random>

#include "platform/x11/x11_headers.h"

namespace tessarin::bench {

std::vector<uint8_t> ui_like_picture(int width, int height) {
  // Four bytes per pixel, with the product taken in size_t: 1920×1080×4 is 8294400 bytes.
  std::vector<uint8_t> px(size_t(width) * height * 4);
  // The fixed seed gives the same window positions and glyph pattern on every run, so timings
  // compare across runs.
  std::mt19937 rng(7);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[(size_t(y) * width + x) * 4];
    // Byte order is blue, green, red, then a zero pad byte, which is the B,G,R,X layout the header
    // promises.
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  };
  auto rect = [&](int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // Both loops clip to the picture, so windows and glyphs hanging past an edge are cut instead
    // of written outside the vector.
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) put(x, y, r, g, b);
  };
  // Desktop gradient, windows with title bars, lines of "text" made of small glyph blocks.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) put(x, y, uint8_t(30 + y * 60 / height), uint8_t(60 + x * 40 / width), 120);
  for (int w = 0; w < 6; ++w) {
    // The modulus is the range of top-left corners that keep the whole 700×500 window on screen,
    // for example 1920−700 = 1220 columns. This needs a width above 700 and a height above 500.
    const int wx = int(rng() % (width - 700)), wy = int(rng() % (height - 500));
    rect(wx, wy, 700, 500, 245, 245, 245);
    rect(wx, wy, 700, 32, 50, 90, 160);
    // There are 20 lines of 80 glyphs, each glyph 6×12 on an 8-pixel pitch with a 22-pixel line
    // pitch, so the last glyph ends at 12+79×8+6 = 650, inside the 700 width. A nonzero rng()%5
    // keeps about four glyphs in five, which leaves gaps like spaces.
    for (int line = 0; line < 20; ++line)
      for (int glyph = 0; glyph < 80; ++glyph)
        if (rng() % 5) rect(wx + 12 + glyph * 8, wy + 48 + line * 22, 6, 12, 20, 20, 20);
  }
  // The 40-pixel strip along the bottom is drawn last, so it covers any window reaching down
  // there.
  rect(0, height - 40, width, 40, 35, 35, 40);
  return px;
}

std::vector<uint8_t> noise_picture(int width, int height) {
  std::vector<uint8_t> px(size_t(width) * height * 4);
  // Every byte is random, the pad byte included, which gives content with no flat areas for an
  // encoder to exploit.
  std::mt19937 rng(11);
  for (auto& b : px) b = uint8_t(rng());
  return px;
}

// The X state of the one drawing connection. client_ stays null when the server did not start.
struct BenchScreen::Client {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
};

BenchScreen::BenchScreen(int width, int height, const std::vector<std::string>& server_args)
    : width_(width),
      height_(height),
      server_(std::to_string(width) + "x" + std::to_string(height) + "x24", server_args) {
  // With no server, client_ stays null and ok() reports false; the other members are still built.
  if (!server_.running()) return;
  client_ = std::make_unique<Client>();
  client_->display = XOpenDisplay(server_.display().c_str());
  // A failed connection leaves the window and GC at their zero defaults, and ok() is false.
  if (!client_->display) return;
  Display* d = client_->display;
  XSetWindowAttributes attrs{};
  // Override-redirect keeps a window manager from moving or decorating the window, so it covers
  // the root exactly at 0,0.
  attrs.override_redirect = True;
  client_->window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(d, client_->window);
  client_->gc = XCreateGC(d, client_->window, 0, nullptr);
  // Waits until the server has mapped the window and made the GC, so the screen is ready when the
  // constructor returns.
  XSync(d, False);
}

BenchScreen::~BenchScreen() {
  stop_animation();
  if (client_ && client_->display) {
    if (client_->gc) XFreeGC(client_->display, client_->gc);
    XCloseDisplay(client_->display);
  }
}

// True only when the server started and the client connected. show() dereferences client_ and
// needs this to hold.
bool BenchScreen::ok() const { return client_ && client_->display; }

void BenchScreen::show(const std::vector<uint8_t>& bgrx) {
  Display* d = client_->display;
  const int screen = DefaultScreen(d);
  // Depth 24 with 32-bit padding and a bytes_per_line of 0 lets Xlib derive the row length from
  // the width, which matches the 4-byte pixels of the vector.
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(bgrx.data())), width_, height_, 32, 0);
  XPutImage(d, client_->window, client_->gc, image, 0, 0, 0, 0, width_, height_);
  // Without this, XDestroyImage would free the vector's buffer.
  image->data = nullptr;  // the picture belongs to the caller
  XDestroyImage(image);
  // Returns only after the server holds the pixels, so a grab that follows sees the new picture.
  XSync(d, False);
}

void BenchScreen::start_animation() {
  animate_.store(true);
  // The thread reads server_, width_ and height_ through this, so it must be joined before the
  // object goes.
  animator_ = std::thread([this] {
    Display* d = XOpenDisplay(server_.display().c_str());
    if (!d) return;
    Window root = DefaultRootWindow(d);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window block = XCreateWindow(d, root, 0, 0, 320, 320, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &attrs);
    XSetWindowBackground(d, block, 0xd04020);
    XMapRaised(d, block);
    for (int step = 0; animate_.load(); ++step) {
      // Positions wrap inside width_−320 and height_−320, so the 320-pixel block stays fully on
      // screen. For 1920×1080, x cycles in 0..1599 and y in 0..759. This needs both sizes above
      // 320.
      XMoveWindow(d, block, (step * 13) % (width_ - 320), (step * 7) % (height_ - 320));
      XSync(d, False);
      // One move every 5 ms plus the sync, so at most about 200 moves a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(d);
  });
}

void BenchScreen::stop_animation() {
  // The flag is cleared before the join so the loop sees false and exits. A thread that was never
  // started is not joinable and is skipped.
  animate_.store(false);
  if (animator_.joinable()) animator_.join();
}

}  // namespace tessarin::bench
