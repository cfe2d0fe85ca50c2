#include "platform/x11/x_server_pixel_buffer.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "log/logger.h"
#include "platform/x11/x_error_trap.h"

namespace tessarin {
namespace {

// Whether an image holds 32-bit pixels whose bytes in memory are B, G, R, X.
Status check_layout(const XImage& image) {
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
      image.green_mask == 0x00ff00 && image.blue_mask == 0x0000ff)
    return {};
  return fail(fmt::format("unsupported X pixel layout (depth {}, {} bits per pixel, masks {:x}/{:x}/{:x})",
                          image.depth, image.bits_per_pixel, image.red_mask, image.green_mask,
                          image.blue_mask));
}

PixelView view_of(const XImage& image) {
  return PixelView{reinterpret_cast<const uint8_t*>(image.data),
                   static_cast<size_t>(image.bytes_per_line) * static_cast<size_t>(image.height),
                   static_cast<size_t>(image.bytes_per_line)};
}

// A System V shared-memory segment mapped into this process. Marked for removal as soon as the
// server has attached it, so it cannot outlive both of us.
class ShmSegment {
 public:
  static Result<ShmSegment> create(size_t size) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return fail(fmt::format("shmget: {}", std::strerror(errno)));
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return fail(fmt::format("shmat: {}", std::strerror(err)));
    }
    return ShmSegment(id, addr);
  }
  ShmSegment(ShmSegment&& o) noexcept : id_(o.id_), addr_(o.addr_) { o.id_ = -1, o.addr_ = nullptr; }
  ShmSegment& operator=(ShmSegment&&) = delete;
  ~ShmSegment() {
    if (addr_) shmdt(addr_);
    remove();
  }
  int id() const { return id_; }
  void* addr() const { return addr_; }
  void remove() {
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
  }

 private:
  ShmSegment(int id, void* addr) : id_(id), addr_(addr) {}
  int id_;
  void* addr_;
};

}  // namespace

void XServerPixelBuffer::ImageDeleter::operator()(XImage* image) const { XDestroyImage(image); }

// An XShm image: the segment, the image whose data lives in it, and the server's attachment.
// Torn down in the reverse order of making.
class XServerPixelBuffer::SharedImage {
 public:
  static Result<std::unique_ptr<SharedImage>> create(Display* display, const MonitorRect& rect) {
    if (!XShmQueryExtension(display)) return fail("the X server has no MIT-SHM");
    const int screen = DefaultScreen(display);
    std::unique_ptr<SharedImage> self(new SharedImage(display));
    // The image keeps a pointer to the segment info: it must live as long as the image.
    XShmSegmentInfo& info = self->info_;
    XImage* raw = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                  ZPixmap, nullptr, &info, rect.width, rect.height);
    if (!raw) return fail("XShmCreateImage failed");
    self->image_.reset(raw);
    if (auto ok = check_layout(*raw); !ok) return fail(ok.error());

    auto segment = ShmSegment::create(static_cast<size_t>(raw->bytes_per_line) * raw->height);
    if (!segment) return fail(segment.error());
    self->segment_.emplace(std::move(*segment));
    info.shmid = self->segment_->id();
    info.shmaddr = raw->data = static_cast<char*>(self->segment_->addr());
    info.readOnly = False;

    XErrorTrap trap(display);
    const bool sent = XShmAttach(display, &self->info_);
    // A server on another machine cannot see our segment and answers BadAccess.
    if (auto error = trap.check(); !sent || error)
      return fail(fmt::format("XShmAttach: {}", error.value_or("refused")));
    self->attached_ = true;
    self->segment_->remove();
    return self;
  }

  ~SharedImage() {
    if (attached_) {
      XErrorTrap trap(display_);
      XShmDetach(display_, &info_);
      (void)trap.check();
    }
    // The pixels belong to the segment, not to Xlib.
    if (image_) image_->data = nullptr;
    image_.reset();
  }

  Result<PixelView> read(Window root, const MonitorRect& rect) {
    XErrorTrap trap(display_);
    const bool ok = XShmGetImage(display_, root, image_.get(), rect.left, rect.top, AllPlanes);
    if (auto error = trap.check(); !ok || error)
      return fail(fmt::format("XShmGetImage: {}", error.value_or("failed")));
    return view_of(*image_);
  }

 private:
  explicit SharedImage(Display* display) : display_(display) {}
  Display* display_;
  std::optional<ShmSegment> segment_;  // destroyed last: the image and the server use it
  ImagePtr image_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

XServerPixelBuffer::XServerPixelBuffer(Display* display, Window root, MonitorRect rect)
    : display_(display), root_(root), rect_(rect) {}
XServerPixelBuffer::XServerPixelBuffer(XServerPixelBuffer&&) noexcept = default;
XServerPixelBuffer& XServerPixelBuffer::operator=(XServerPixelBuffer&&) noexcept = default;
XServerPixelBuffer::~XServerPixelBuffer() = default;

Result<XServerPixelBuffer> XServerPixelBuffer::create(Display* display, Window root, MonitorRect rect,
                                                      bool shared_memory) {
  if (rect.width <= 0 || rect.height <= 0) return fail("the monitor has no area");
  XServerPixelBuffer buffer(display, root, rect);
  if (shared_memory) {
    auto shm = SharedImage::create(display, rect);
    if (shm) {
      buffer.shm_ = std::move(*shm);
      return buffer;
    }
    logger::info("capture", fmt::format("不使用共享内存抓屏（{}），改用 XGetImage", shm.error()));
  }
  // Check the layout once here, so that a server we cannot read is refused at start.
  auto first = buffer.read();
  if (!first) return fail(first.error());
  return buffer;
}

Result<PixelView> XServerPixelBuffer::read() {
  if (shm_) return shm_->read(root_, rect_);
  XErrorTrap trap(display_);
  ImagePtr image(XGetImage(display_, root_, rect_.left, rect_.top, rect_.width, rect_.height, AllPlanes, ZPixmap));
  if (auto error = trap.check(); !image || error)
    return fail(fmt::format("XGetImage: {}", error.value_or("failed")));
  if (auto ok = check_layout(*image); !ok) return fail(ok.error());
  last_image_ = std::move(image);
  return view_of(*last_image_);
}

}  // namespace tessarin
