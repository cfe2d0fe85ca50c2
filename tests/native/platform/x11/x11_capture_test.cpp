// Capture on a real X server: an Xvfb of the test's own with two RandR monitors side by side
// (plus the server's own whole-screen monitor, listed third), and a client drawing colour blocks
// on the second monitor. Frames are decoded with TurboJPEG and compared with the blocks.

#include <gtest/gtest.h>

#include "platform/x11/x11_headers.h"

#include "capture/capture.h"
#include "fakes/fake_app.h"
#include "fakes/xvfb_server.h"
#include "platform/x11/x_damage_watch.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_server_pixel_buffer.h"
#include "support/answer_recorder.h"
#include "support/capture_wait.h"
#include "support/jpeg_probe.h"
#include "support/thread_use.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Colour {
  uint8_t r, g, b;
};
constexpr Colour kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kGrey{90, 90, 90},
    kWhite{255, 255, 255}, kCyan{0, 255, 255}, kMagenta{255, 0, 255};

// A client that covers monitor 1 in grey and monitor 2 with four quadrants: red, green (top),
// blue, yellow (bottom). Its windows live as long as it does. Tests may paint over them; restore()
// draws the blocks again.
class ColourBlocks {
 public:
  explicit ColourBlocks(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    window(0, 0, 1920, 1080, {{0, 0, 1920, 1080, kGrey}});
    window(1920, 0, 1920, 1080,
           {{0, 0, 960, 540, kRed}, {960, 0, 960, 540, kGreen}, {0, 540, 960, 540, kBlue}, {960, 540, 960, 540, kYellow}});
    restore();
  }
  ~ColourBlocks() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Fills a rectangle given in screen coordinates, in each window it reaches into, and waits until
  // the server has drawn it.
  void fill(int x, int y, int w, int h, Colour c) {
    for (const Covered& win : windows_)
      if (x < win.x + 1920 && win.x < x + w) draw(win.id, {x - win.x, y - win.y, w, h, c});
    XSync(display_, False);
  }
  void restore() {
    for (const Covered& win : windows_)
      for (const Block& b : win.blocks) draw(win.id, b);
    XSync(display_, False);
  }

 private:
  struct Block {
    int x, y, w, h;
    Colour c;
  };
  struct Covered {
    Window id;
    int x, y;
    std::vector<Block> blocks;
  };
  void window(int x, int y, int w, int h, std::vector<Block> blocks) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window win = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(display_, win);
    XSync(display_, False);
    windows_.push_back({win, x, y, std::move(blocks)});
  }
  void draw(Window win, const Block& b) {
    GC gc = XCreateGC(display_, win, 0, nullptr);
    XSetForeground(display_, gc, (unsigned long)b.c.r << 16 | b.c.g << 8 | b.c.b);
    XFillRectangle(display_, win, gc, b.x, b.y, b.w, b.h);
    XFreeGC(display_, gc);
  }
  Display* display_;
  std::vector<Covered> windows_;
};

class X11CaptureTest : public ::testing::Test {
 protected:
  static inline std::shared_ptr<std::mutex> recorder_mutex = std::make_shared<std::mutex>();
  static void SetUpTestSuite() {
    // The server points $DISPLAY at itself, where the capture code opens its connections.
    server = new testing::XvfbServer("3840x1080x24");
    if (server->running()) blocks = new ColourBlocks(server->display());
  }
  static void TearDownTestSuite() {
    delete blocks;
    delete server;
    blocks = nullptr;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server->running()) << "Xvfb did not start";
    ASSERT_TRUE(blocks && blocks->ok());
    // The real capturer, with the refresh of a still monitor out of the way of these tests.
    use_capturer(ScreenCapturer::create(std::chrono::hours(1)));
    capture_sessions().clear_stop_request();
    ASSERT_FALSE(capture_sessions().running());
    (void)server->xrandr({"--delmonitor", "LEFT"});
    (void)server->xrandr({"--delmonitor", "RIGHT"});
    ASSERT_EQ(server->xrandr({"--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none"}), 0);
    ASSERT_EQ(server->xrandr({"--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}), 0);
    channel = app.add_channel("main", Json("frames"));
  }
  void TearDown() override {
    (void)stop_capture();
    EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
    set_capture_backend(nullptr);
    blocks->restore();
  }

  static void use_capturer(std::shared_ptr<ScreenCapturer> capturer) {
    auto backend = std::make_shared<CaptureBackend>();
    backend->monitors = MonitorSource::create();
    backend->capturer = std::move(capturer);
    set_capture_backend(std::move(backend));
  }

  Result<Json> start(Json options) {
    auto [call, answer] = testing::make_call("start_capture", Json{{"onFrame", "frames"}, {"options", options}});
    return start_capture(app.event_sink(), ArgReader(app, call));
  }
  // Starts, waits for a frame, stops and waits for the end; answers the last frame decoded.
  std::optional<testing::DecodedJpeg> capture_one(Json options) {
    const size_t before = channel->frames().size();
    if (!start(std::move(options))) return std::nullopt;
    const bool got = eventually([&] { return channel->frames().size() > before; });
    (void)stop_capture();
    EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
    if (!got) return std::nullopt;
    return testing::decode_jpeg(channel->frames().back());
  }
  size_t count(const char* name) const { return app.events_named(name).size(); }
  size_t frame_count() const { return channel->frames().size(); }
  std::optional<testing::DecodedJpeg> last_frame() const { return testing::decode_jpeg(channel->frames().back()); }
  // Whether no frame arrives for a while (long beside any frame interval the tests ask for).
  bool quiet_for(std::chrono::milliseconds span) const {
    const size_t before = frame_count();
    std::this_thread::sleep_for(span);
    return frame_count() == before;
  }

  static inline testing::XvfbServer* server = nullptr;
  static inline ColourBlocks* blocks = nullptr;
  testing::FakeApp app;
  std::shared_ptr<testing::FakeChannel> channel;
};

void expect_colour(const testing::DecodedJpeg& jpeg, int x, int y, Colour c) {
  auto got = jpeg.at(x, y);
  EXPECT_TRUE(testing::near(got, c.r, c.g, c.b, 16))
      << "at " << x << "," << y << " got " << got.r << "," << got.g << "," << got.b << " want " << int(c.r) << ","
      << int(c.g) << "," << int(c.b);
}

TEST_F(X11CaptureTest, ListsTheRandrMonitors) {
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u) << list->dump();
  EXPECT_EQ((*list)[0], Json::parse(R"({"index":1,"name":"显示器 1","width":1920,"height":1080,"primary":true})"));
  EXPECT_EQ((*list)[1], Json::parse(R"({"index":2,"name":"显示器 2","width":1920,"height":1080,"primary":false})"));
  // The server's own monitor over its one output: no EDID, the size of the output's mode.
  EXPECT_EQ((*list)[2], Json::parse(R"({"index":3,"name":"显示器 3","width":3840,"height":1080,"primary":false})"));
}

// A monitor over an output is named by the monitor-name descriptor of that output's EDID, and
// by its index again once the EDID is gone.
TEST_F(X11CaptureTest, NamesAMonitorAfterItsOutputsEdid) {
  Display* d = XOpenDisplay(server->display().c_str());
  ASSERT_TRUE(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  ASSERT_TRUE(res && res->noutput > 0);
  const RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);
  const Atom edid_atom = XInternAtom(d, RR_PROPERTY_RANDR_EDID, False);

  // A base block: header, then a timing descriptor and the name descriptor (tag 0xfc).
  std::vector<unsigned char> edid(128, 0);
  const unsigned char header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  edid[54] = 0x3a, edid[55] = 0x02;
  const std::string name = "TESSARIN LCD\n";
  edid[72 + 3] = 0xfc;
  std::copy(name.begin(), name.end(), edid.begin() + 72 + 5);
  XRRChangeOutputProperty(d, output, edid_atom, XA_INTEGER, 8, PropModeReplace, edid.data(), int(edid.size()));
  XSync(d, False);

  auto named = list_monitors();
  XRRDeleteOutputProperty(d, output, edid_atom);
  XSync(d, False);
  auto unnamed = list_monitors();
  XCloseDisplay(d);

  ASSERT_TRUE(named && unnamed);
  ASSERT_EQ(named->size(), 3u);
  EXPECT_EQ((*named)[2]["name"], "TESSARIN LCD");
  // Monitors made without outputs have no EDID to read.
  EXPECT_EQ((*named)[0]["name"], "显示器 1");
  EXPECT_EQ((*unnamed)[2]["name"], "显示器 3");
}

TEST_F(X11CaptureTest, MonitorTwoArrivesAsItsColourBlocks) {
  auto jpeg = capture_one(Json::array({2, 0, 0, 30, 95}));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(CapturedMonitorRect::get(), (MonitorRect{1920, 0, 1920, 1080}));
  ASSERT_EQ(jpeg->width, 1920);
  ASSERT_EQ(jpeg->height, 1080);
  EXPECT_EQ(count("capture-first-frame"), 1u);
  EXPECT_EQ(app.events_named("capture-first-frame")[0].payload, Json("1920x1080"));
  // Close to the block edges, so an offset of a few pixels shows.
  for (auto [x, y, c] : std::vector<std::tuple<int, int, Colour>>{{8, 8, kRed},
                                                                   {950, 530, kRed},
                                                                   {970, 8, kGreen},
                                                                   {1911, 530, kGreen},
                                                                   {8, 550, kBlue},
                                                                   {950, 1071, kBlue},
                                                                   {970, 550, kYellow},
                                                                   {1911, 1071, kYellow}})
    expect_colour(*jpeg, x, y, c);

  auto reduced = capture_one(Json::array({2, 1280, 720, 30, 95}));
  ASSERT_TRUE(reduced);
  ASSERT_EQ(reduced->width, 1280);
  ASSERT_EQ(reduced->height, 720);
  for (auto [x, y, c] : std::vector<std::tuple<int, int, Colour>>{
           {10, 10, kRed}, {630, 350, kRed}, {650, 10, kGreen}, {10, 370, kBlue}, {1270, 710, kYellow}})
    expect_colour(*reduced, x, y, c);
}

TEST_F(X11CaptureTest, IndexZeroAndOneCaptureThePrimaryMonitor) {
  for (int index : {0, 1}) {
    auto jpeg = capture_one(Json{{"monitorIndex", index}, {"quality", 95}});
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(CapturedMonitorRect::get(), (MonitorRect{0, 0, 1920, 1080}));
    EXPECT_EQ(jpeg->width, 1920);
    expect_colour(*jpeg, 960, 540, kGrey);
  }
}

TEST_F(X11CaptureTest, ChromaIsSubsampledBelowQualityNinety) {
  auto q89 = capture_one(Json::array({2, 0, 0, 30, 89}));
  auto q90 = capture_one(Json::array({2, 0, 0, 30, 90}));
  ASSERT_TRUE(q89 && q90);
  EXPECT_EQ(q89->subsampling, TJSAMP_420);
  EXPECT_EQ(q90->subsampling, TJSAMP_444);
}

TEST_F(X11CaptureTest, AMonitorThatIsNotThereIsACaptureError) {
  ASSERT_TRUE(start(Json::array({5})));
  ASSERT_TRUE(eventually([&] { return count("capture-error") == 1; }));
  EXPECT_EQ(app.events_named("capture-error")[0].payload, Json("找不到可用的显示器：Failed to find the specified monitor."));
  EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("capture-stopped"), 0u);
}

TEST_F(X11CaptureTest, DeletingTheMonitorEndsTheSession) {
  ASSERT_TRUE(start(Json::array({2})));
  ASSERT_TRUE(eventually([&] { return !channel->frames().empty(); }));
  ASSERT_EQ(server->xrandr({"--delmonitor", "RIGHT"}), 0);
  ASSERT_TRUE(eventually([&] { return count("capture-stopped") == 1 && !capture_sessions().running(); }));
  EXPECT_EQ(count("capture-error"), 0u);
}

TEST_F(X11CaptureTest, OneSessionAtATime) {
  ASSERT_TRUE(start(Json::array({2, 0, 0, 5})));
  ASSERT_TRUE(eventually([&] { return !channel->frames().empty(); }));
  auto second = start(Json());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "采集已经在运行中");

  // A stop answers once the session has ended, so a start right after it begins the next one.
  ASSERT_TRUE(stop_capture());
  EXPECT_EQ(count("capture-stopped"), 1u);
  ASSERT_TRUE(start(Json()));
  ASSERT_TRUE(eventually([&] { return count("capture-first-frame") == 2; }));
  EXPECT_EQ(count("capture-stopped"), 1u);
}

TEST_F(X11CaptureTest, StopThenShareAgainAtOnceRoundAfterRound) {
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const size_t first_frames = count("capture-first-frame");
    ASSERT_EQ(start(Json::array({2})), Result<Json>(Json()));
    if (round % 2 == 0) {
      ASSERT_TRUE(eventually([&] { return count("capture-first-frame") > first_frames; }));
    }
    ASSERT_EQ(stop_capture(), Result<Json>(Json()));  // odd rounds stop while the capture starts
    EXPECT_EQ(capture_running(), Json(false));
    EXPECT_EQ(count("capture-stopped"), size_t(round));
  }
  EXPECT_EQ(count("capture-error"), 0u);
}

// Both readbacks give the same B,G,R,X pixels of a rectangle.
TEST_F(X11CaptureTest, SharedMemoryAndPlainReadbackAgree) {
  auto display = XDisplay::open(server->display().c_str());
  ASSERT_TRUE(display) << display.error();
  const MonitorRect rect{1900, 520, 40, 40};  // across all four... of the grey and the red/blue edge
  auto shm = XServerPixelBuffer::create(display->get(), display->root(), rect);
  auto plain = XServerPixelBuffer::create(display->get(), display->root(), rect, false);
  ASSERT_TRUE(shm && plain);
  EXPECT_TRUE(shm->uses_shared_memory());
  EXPECT_FALSE(plain->uses_shared_memory());
  auto a = shm->read();
  auto b = plain->read();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->row_pitch, 160u);
  ASSERT_EQ(b->row_pitch, 160u);
  EXPECT_TRUE(std::equal(a->data, a->data + 160 * 40, b->data));
  // (1900, 520) is grey, (1925, 525) red, (1925, 555) blue.
  auto px = [&](int x, int y) { return a->data + (y - 520) * 160 + (x - 1900) * 4; };
  EXPECT_EQ(std::vector<uint8_t>(px(1900, 520), px(1900, 520) + 3), (std::vector<uint8_t>{90, 90, 90}));
  EXPECT_EQ(std::vector<uint8_t>(px(1925, 525), px(1925, 525) + 3), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px(1925, 555), px(1925, 555) + 3), (std::vector<uint8_t>{255, 0, 0}));

  // A rectangle outside the screen is an X error, not the end of the process.
  auto outside = XServerPixelBuffer::create(display->get(), display->root(), MonitorRect{3800, 0, 100, 100}, false);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("BadMatch"), std::string::npos) << outside.error();
}

// Frames come when the captured monitor changed, and the first one at the start.

TEST_F(X11CaptureTest, AStillMonitorSendsItsFirstFrameOnly) {
  ASSERT_TRUE(start(Json::array({2, 0, 0, 30, 95})));
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  EXPECT_TRUE(quiet_for(300ms)) << frame_count() << " frames";
  EXPECT_EQ(count("capture-first-frame"), 1u);
  auto first = last_frame();
  ASSERT_TRUE(first);
  expect_colour(*first, 8, 8, kRed);
}

// On a still monitor the worker sleeps until the X server has something to say, the monitor
// check (every 200 ms at the latest) or the refresh is due. Over 1.5 s that is about eight
// wake-ups; asking the damage watch on a 1 ms tick would be well over a thousand, and a worker
// that spun instead of sleeping would run all the time.
TEST_F(X11CaptureTest, AStillMonitorLetsTheWorkerSleep) {
  ASSERT_TRUE(start(Json::array({2, 0, 0, 30, 95})));
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  const auto worker = testing::thread_named("capture-worker");
  ASSERT_TRUE(worker) << "no capture-worker thread";
  std::this_thread::sleep_for(200ms);  // past the first monitor checks
  const testing::ThreadUse before = testing::thread_use(*worker);
  ASSERT_GE(before.sleeps, 0);
  ASSERT_GE(before.cpu_seconds, 0);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const testing::ThreadUse after = testing::thread_use(*worker);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  ASSERT_EQ(frame_count(), 1u) << "the monitor was not still";
  EXPECT_LT(after.sleeps - before.sleeps, 100) << "wake-ups in " << wall * 1000 << " ms";
  // A waiting loop that never sleeps runs most of a core; the bound leaves room for what a loaded
  // virtual machine charges a thread for its short wake-ups (time the host takes from the vCPU
  // while the thread runs counts as the thread's).
  EXPECT_LT((after.cpu_seconds - before.cpu_seconds) / wall, 0.25)
      << (after.cpu_seconds - before.cpu_seconds) * 1000 << " ms of CPU in " << wall * 1000 << " ms";
}

// A monitor that stays still is offered again once the refresh time has passed, never sooner.
TEST_F(X11CaptureTest, AStillMonitorIsOfferedAgainAfterTheRefreshTime) {
  use_capturer(ScreenCapturer::create(400ms));
  ASSERT_TRUE(start(Json::array({2, 0, 0, 30, 95})));
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  EXPECT_TRUE(quiet_for(250ms)) << frame_count() << " frames";
  ASSERT_TRUE(eventually([&] { return frame_count() == 2; }));
  EXPECT_TRUE(quiet_for(250ms)) << frame_count() << " frames";
  ASSERT_TRUE(eventually([&] { return frame_count() == 3; }));
  auto again = last_frame();
  ASSERT_TRUE(again);
  expect_colour(*again, 8, 8, kRed);
  EXPECT_EQ(count("capture-first-frame"), 1u);
}

// The program's own capturer, at its default refresh: a still monitor is sent again about once a
// second, which is what a controller joining a still screen waits for.
TEST_F(X11CaptureTest, AStillMonitorIsSentAgainAboutOnceASecondByDefault) {
  use_capturer(ScreenCapturer::create());
  ASSERT_TRUE(start(Json::array({2, 0, 0, 30, 95})));
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  for (size_t n = 2; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(quiet_for(600ms)) << frame_count() << " frames";  // never long before the second
    ASSERT_TRUE(eventually([&] { return frame_count() == n; }, 5s));
  }
  expect_colour(*last_frame(), 8, 8, kRed);
  EXPECT_EQ(count("capture-first-frame"), 1u);
}

// The capturer says which frames are only a still monitor's refresh: those the callback may
// answer with its last picture (counted as taken, so the refresh does not repeat every tick).
TEST_F(X11CaptureTest, TheRefreshOfAStillMonitorIsMarkedUnchanged) {
  struct Recorder final : CaptureCallback {
    explicit Recorder(std::shared_ptr<std::vector<bool>> seen) : seen(std::move(seen)) {}
    Status handle_frame(CapturedFrame& frame, CaptureControl&) override {
      std::lock_guard lock(*mutex);
      seen->push_back(frame.unchanged());
      if (frame.unchanged()) frame.reuse_last();
      else (void)frame.read_pixels();
      return {};
    }
    void on_capture_closed() override {}
    std::shared_ptr<std::vector<bool>> seen;
    std::shared_ptr<std::mutex> mutex = recorder_mutex;
  };
  auto seen = std::make_shared<std::vector<bool>>();
  auto snapshot = [&] {
    std::lock_guard lock(*recorder_mutex);
    return *seen;
  };
  auto monitors = MonitorSource::create()->list();
  ASSERT_TRUE(monitors && !monitors->empty());
  auto right = std::find_if(monitors->begin(), monitors->end(), [](const DisplayMonitor& m) { return m.rect.left == 1920; });
  ASSERT_NE(right, monitors->end());
  auto started = ScreenCapturer::create(300ms)->start(*right, [seen] { return std::make_unique<Recorder>(seen); });
  ASSERT_TRUE(started) << started.error();
  // Drawings still in flight from the setup may bring a change or two first; then the still
  // monitor's refreshes follow, each marked.
  const bool refreshed = eventually([&] {
    const auto now = snapshot();
    return now.size() >= 3 && now[now.size() - 1] && now[now.size() - 2];
  });
  const size_t before_drawing = snapshot().size();
  blocks->fill(1920 + 100, 100, 50, 50, kWhite);
  const bool drawn = eventually([&] {
    const auto now = snapshot();
    return std::count(now.begin() + before_drawing, now.end(), false) > 0;
  });
  started->halt->store(true);
  (void)started->worker.post_quit();
  (void)started->worker.join();
  const auto all = snapshot();
  ASSERT_FALSE(all.empty());
  EXPECT_FALSE(all[0]) << "the first frame is a capture";
  EXPECT_TRUE(refreshed) << "no two refreshes in a row marked unchanged";
  EXPECT_TRUE(drawn) << "the drawing is a change";
}

// Each drawing on monitor 2 brings one new frame that shows it; drawings on monitor 1 bring none.
TEST_F(X11CaptureTest, DrawingOnTheCapturedMonitorSendsItsNewPicture) {
  ASSERT_TRUE(start(Json::array({2, 0, 0, 30, 95})));
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  struct Drawing {
    int x, y;  // screen coordinates of a 200×200 square
    Colour colour;
    bool on_monitor_two;
  };
  for (const Drawing& d : std::vector<Drawing>{{100, 100, kWhite, false},
                                               {1920 + 100, 100, kWhite, true},
                                               {1720, 880, kMagenta, false},
                                               {1920 + 1700, 860, kCyan, true},
                                               {1820, 400, kMagenta, true}}) {  // across both monitors
    SCOPED_TRACE(::testing::Message() << "square at " << d.x << "," << d.y);
    const size_t before = frame_count();
    blocks->fill(d.x, d.y, 200, 200, d.colour);
    if (!d.on_monitor_two) {
      EXPECT_TRUE(quiet_for(300ms)) << frame_count() - before << " frames";
      continue;
    }
    ASSERT_TRUE(eventually([&] { return frame_count() == before + 1; }));
    auto jpeg = last_frame();
    ASSERT_TRUE(jpeg);
    const int inside_x = std::max(d.x - 1920, 0) + 50, inside_y = d.y + 50;
    expect_colour(*jpeg, inside_x, inside_y, d.colour);
    // What was not drawn over keeps its colour.
    expect_colour(*jpeg, 950, 1071, kBlue);
    EXPECT_TRUE(quiet_for(300ms)) << frame_count() - before << " frames";
  }
}

// Drawings that come while the frame rate turns frames away arrive together in the next frame the
// rate allows: the frame is not lost, and it shows the last drawing. The interval is a whole second
// so that the drawings and their damage notices are surely in before the next frame is read even
// on a loaded machine (a notice read after that frame's pixels marks the capture changed again, on
// purpose, and would bring one more frame a second later); the quiet time spans that second.
TEST_F(X11CaptureTest, DrawingsInsideTheFrameIntervalArriveAfterIt) {
  ASSERT_TRUE(start(Json::array({2, 0, 0, 1, 95})));  // a frame every second at most
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  for (Colour c : {kWhite, kMagenta, kCyan}) blocks->fill(1920 + 300, 300, 200, 200, c);
  ASSERT_TRUE(eventually([&] { return frame_count() == 2; }));
  auto jpeg = last_frame();
  ASSERT_TRUE(jpeg);
  expect_colour(*jpeg, 400, 400, kCyan);
  EXPECT_TRUE(quiet_for(1200ms)) << frame_count() << " frames";
}

TEST_F(X11CaptureTest, TheDamageWatchSeesDrawingsInItsAreaOnly) {
  auto display = XDisplay::open(server->display().c_str());
  ASSERT_TRUE(display) << display.error();
  XDamageWatch watch = XDamageWatch::create(display->get(), display->root());
  ASSERT_TRUE(watch.uses_damage());
  const MonitorRect area{1920, 0, 1920, 1080};
  // The server has handled the drawing before our round trip, so its notice has arrived by then.
  auto look = [&] {
    XSync(display->get(), False);
    return watch.changed(area);
  };
  // The server counts the whole window as drawn when the watch starts; that is taken first.
  (void)look();
  EXPECT_FALSE(look());
  struct Drawing {
    int x, y, w, h;
    bool inside;
  };
  for (const Drawing& d : std::vector<Drawing>{{1920 + 10, 10, 20, 20, true},
                                               {10, 10, 20, 20, false},
                                               {1910, 500, 10, 10, false},  // ends at the edge
                                               {1910, 500, 11, 10, true},   // one column across it
                                               {1920 + 1900, 1070, 20, 10, true}}) {
    SCOPED_TRACE(::testing::Message() << d.w << "x" << d.h << " at " << d.x << "," << d.y);
    blocks->fill(d.x, d.y, d.w, d.h, kWhite);
    EXPECT_EQ(look(), d.inside);
    // Damage is taken once.
    EXPECT_FALSE(look());
  }
}

// A server without DAMAGE: every tick counts as changed, so a still monitor is sent at the rate.
class X11CaptureWithoutDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::XvfbServer("640x480x24", {"-extension", "DAMAGE"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->running()) << "Xvfb did not start";
    set_capture_backend(nullptr);
    capture_sessions().clear_stop_request();
    channel = app.add_channel("main", Json("frames"));
  }
  void TearDown() override {
    (void)stop_capture();
    EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
  }

  static inline testing::XvfbServer* server = nullptr;
  testing::FakeApp app;
  std::shared_ptr<testing::FakeChannel> channel;
};

TEST_F(X11CaptureWithoutDamageTest, AStillMonitorIsSentAtTheFrameRate) {
  auto display = XDisplay::open(server->display().c_str());
  ASSERT_TRUE(display) << display.error();
  XDamageWatch watch = XDamageWatch::create(display->get(), display->root());
  EXPECT_FALSE(watch.uses_damage());
  EXPECT_TRUE(watch.changed({0, 0, 640, 480}));
  EXPECT_TRUE(watch.changed({0, 0, 640, 480}));

  auto [call, answer] = testing::make_call("start_capture", Json{{"onFrame", "frames"}, {"options", Json::array({1, 0, 0, 30})}});
  ASSERT_TRUE(start_capture(app.event_sink(), ArgReader(app, call)));
  ASSERT_TRUE(eventually([&] { return channel->frames().size() >= 5; }));
  EXPECT_EQ(app.events_named("capture-first-frame").size(), 1u);
}

}  // namespace
}  // namespace tessarin
