#include "platform/x11/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/named_thread.h"
#include "base/text_util.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_error_trap.h"
#include "platform/x11/x_unique.h"

namespace tessarin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Texts above this size go out in INCR steps of this size.
constexpr size_t kIncrChunk = 64 * 1024;
// How long a reply (the owner's answer, or the next INCR step) may take.
constexpr auto kReplyTimeout = std::chrono::seconds(3);
// An outgoing INCR transfer whose requestor stopped taking steps is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(10);
// 32-bit units fetched per XGetWindowProperty round trip (1 MiB).
constexpr long kPropertyReadUnits = 256 * 1024;

constexpr const char* kConnectionLost = "与 X 显示服务器的连接已断开";

// Wakes the worker's poll when a job is queued.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t c = text::next_code_point(s, i);
    out += c < 0x100 ? static_cast<char>(c) : '?';
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A window property as read: for format 32 Xlib hands out one C long per item.
struct Property {
  Atom type = None;
  int format = 0;
  std::string data;
};

}  // namespace

// The thread that owns the connection. Everything but the job queue is touched only there.
class X11Clipboard::Worker {
 public:
  static Result<std::shared_ptr<Worker>> start(const std::string& display_name) {
    auto worker = std::shared_ptr<Worker>(new Worker());
    std::promise<Status> ready;
    auto started = ready.get_future();
    worker->thread_ = named_thread("clipboard-x11", [w = worker.get(), display_name, ready = std::move(ready)]() mutable {
      w->main(display_name, std::move(ready));
    });
    if (auto s = started.get(); !s) {
      worker->thread_.join();
      return fail(s.error());
    }
    return worker;
  }

  ~Worker() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.signal();
    if (thread_.joinable()) thread_.join();
  }

  bool broken() const { return broken_.load(); }

  Result<std::string> read() {
    std::promise<Result<std::string>> answer;
    auto result = answer.get_future();
    post([&](bool alive) { answer.set_value(alive ? do_read() : fail(kConnectionLost)); });
    return result.get();
  }

  Status write(const std::string& text) {
    std::promise<Status> answer;
    auto result = answer.get_future();
    post([&](bool alive) { answer.set_value(alive ? do_write(text) : fail(kConnectionLost)); });
    return result.get();
  }

 private:
  // A job runs on the worker with alive = true, or on the caller with false once the worker
  // is stopping or its connection is gone.
  using Job = std::function<void(bool alive)>;

  // One text being sent to a requestor in INCR steps.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    Clock::time_point last_step;
  };

  Worker() = default;

  void post(Job job) {
    {
      std::lock_guard guard(lock_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        wake_.signal();
        return;
      }
    }
    job(false);
  }

  void main(const std::string& display_name, std::promise<Status> ready) {
    auto opened = XDisplay::open(display_name.empty() ? nullptr : display_name.c_str());
    if (!opened) {
      const char* shown = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
      ready.set_value(fail(fmt::format("无法连接 X 显示服务器 {}", shown ? shown : "(未设置 DISPLAY)")));
      return;
    }
    display_.emplace(std::move(*opened));
    Display* dpy = display_->get();
    // Errors on this connection are routine and harmless (a paste target's window may vanish
    // between two requests): one trap over the thread's life keeps them out of the log.
    XErrorTrap quiet(dpy);

    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(dpy, display_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy, "TARGETS", False);
    timestamp_ = XInternAtom(dpy, "TIMESTAMP", False);
    utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
    text_plain_utf8_ = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    incr_ = XInternAtom(dpy, "INCR", False);
    transfer_property_ = XInternAtom(dpy, "TESSARIN_CLIPBOARD", False);
    stamp_property_ = XInternAtom(dpy, "TESSARIN_TIMESTAMP", False);
    const long max_request_bytes = std::max(XExtendedMaxRequestSize(dpy), XMaxRequestSize(dpy)) * 4;
    chunk_ = std::min<size_t>(kIncrChunk, static_cast<size_t>(max_request_bytes - 256));
    XFlush(dpy);
    ready.set_value({});

    loop();

    std::deque<Job> left;
    {
      std::lock_guard guard(lock_);
      broken_ = lost();
      stopping_ = true;
      left.swap(jobs_);
    }
    for (Job& job : left) job(false);
    // Closed on this thread and inside the trap: from another thread, closing a lost connection
    // blocks in Xlib for good.
    if (!lost()) XDestroyWindow(dpy, window_);
    display_.reset();
  }

  // The connection broke; only this thread looks, `broken_` tells the others once it has ended.
  bool lost() const { return display_->lost(); }

  void loop() {
    Display* dpy = display_->get();
    for (;;) {
      while (!lost() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        dispatch(event);
      }
      if (lost()) return;

      std::deque<Job> jobs;
      bool stopping;
      {
        std::lock_guard guard(lock_);
        jobs.swap(jobs_);
        stopping = stopping_;
      }
      for (Job& job : jobs) job(!lost());
      if (lost()) return;
      if (stopping) return;

      expire_transfers();
      XFlush(dpy);
      if (XQLength(dpy) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      const int timeout_ms = transfers_.empty() ? -1 : 1000;
      if (::poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN)) wake_.drain();
    }
  }

  // Handles every event that no wait is looking for: requests for our text, the loss of the
  // selection and the steps of outgoing transfers.
  void dispatch(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        // A clear older than our latest ownership belongs to an earlier one.
        if (event.xselectionclear.selection == clipboard_ && event.xselectionclear.window == window_ &&
            event.xselectionclear.time >= owned_since_)
          owned_.reset();
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // Processes events until one matches (it is answered) or the deadline passes.
  template <class Match>
  std::optional<XEvent> wait_for(Match match, Clock::time_point deadline) {
    Display* dpy = display_->get();
    for (;;) {
      while (!lost() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (match(event)) return event;
        dispatch(event);
      }
      if (lost()) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // ---- serving our text

  void serve(const XSelectionRequestEvent& request) {
    Display* dpy = display_->get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients of the old convention leave the property empty: the target then names it.
    const Atom property = request.property == None ? request.target : request.property;

    const bool ours = request.selection == clipboard_ && request.owner == window_ && owned_ &&
                      (request.time == CurrentTime || request.time >= owned_since_);
    if (ours) {
      if (request.target == targets_) {
        const Atom offered[] = {targets_, timestamp_, utf8_, text_plain_utf8_, XA_STRING};
        XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), std::size(offered));
        reply.property = property;
      } else if (request.target == timestamp_) {
        const long since = static_cast<long>(owned_since_);
        XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&since), 1);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == text_plain_utf8_ || request.target == XA_STRING) {
        auto data = request.target == XA_STRING ? std::make_shared<const std::string>(utf8_to_latin1(*owned_))
                                                : owned_;
        send_text(request.requestor, property, request.target, std::move(data));
        reply.property = property;
      }
    }
    XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void send_text(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    Display* dpy = display_->get();
    if (data->size() <= chunk_) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return;
    }
    // INCR: announce the size; each deletion of the property by the requestor asks for the next
    // step, and an empty step ends the transfer.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    XSelectInput(dpy, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void continue_transfer(Window window, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == transfers_.end()) return;
    const size_t n = std::min(chunk_, it->data->size() - it->offset);
    XChangeProperty(display_->get(), window, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->last_step = Clock::now();
    if (n == 0) finish_transfer(it);
  }

  void finish_transfer(std::vector<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(display_->get(), requestor, NoEventMask);
  }

  void expire_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_step > kTransferIdle) {
        finish_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  Status do_write(const std::string& text) {
    Display* dpy = display_->get();
    const Time since = server_time();
    XSetSelectionOwner(dpy, clipboard_, window_, since);
    if (XGetSelectionOwner(dpy, clipboard_) != window_) {
      if (lost()) return fail(kConnectionLost);
      return fail("无法取得剪贴板的所有权");
    }
    owned_ = std::make_shared<const std::string>(text);
    owned_since_ = since;
    return {};
  }

  // A server timestamp for taking the selection: the time of a property change on our window.
  Time server_time() {
    XChangeProperty(display_->get(), window_, stamp_property_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto event = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_property_;
        },
        Clock::now() + kReplyTimeout);
    return event ? event->xproperty.time : CurrentTime;
  }

  // ---- reading another program's text

  Result<std::string> do_read() {
    const Window owner = XGetSelectionOwner(display_->get(), clipboard_);
    if (lost()) return fail(kConnectionLost);
    if (owner == window_ && owned_) return *owned_;
    if (owner == None) return fail("剪贴板为空");

    std::vector<Atom> wanted;
    auto offered = convert(targets_);
    if (offered && offered->type == XA_ATOM && offered->format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(offered->data.data());
      const size_t count = offered->data.size() / sizeof(Atom);
      for (Atom preferred : {utf8_, text_plain_utf8_, Atom(XA_STRING)}) {
        if (std::find(atoms, atoms + count, preferred) != atoms + count) {
          wanted.push_back(preferred);
          break;
        }
      }
      if (wanted.empty()) return fail("剪贴板中没有文本");
    } else {
      if (lost()) return fail(kConnectionLost);
      // An owner that cannot list its formats may still give text when asked for it.
      wanted = {utf8_, XA_STRING};
    }

    std::string last_error = "剪贴板中没有文本";
    for (Atom target : wanted) {
      auto property = convert(target);
      if (!property) {
        last_error = property.error();
        continue;
      }
      if (property->format != 8) {
        last_error = "剪贴板中没有文本";
        continue;
      }
      return target == XA_STRING ? latin1_to_utf8(property->data) : text::to_valid_utf8(property->data);
    }
    return fail(last_error);
  }

  // Asks the owner for `target` into our property and reads the answer, INCR steps included.
  Result<Property> convert(Atom target) {
    Display* dpy = display_->get();
    XDeleteProperty(dpy, window_, transfer_property_);
    XConvertSelection(dpy, clipboard_, target, transfer_property_, window_, CurrentTime);
    auto notify = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_ &&
                 e.xselection.target == target;
        },
        Clock::now() + kReplyTimeout);
    if (!notify) return fail(lost() ? kConnectionLost : "剪贴板的所有者没有应答");
    if (notify->xselection.property == None) return fail("剪贴板中没有文本");
    auto property = take_property();
    if (!property) return property;
    if (property->type != incr_) return property;

    // Deleting the INCR property (done above) asked for the first step.
    Property whole;
    for (;;) {
      auto step = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == transfer_property_ && e.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kReplyTimeout);
      if (!step) return fail(lost() ? kConnectionLost : "剪贴板的所有者没有送完数据");
      auto piece = take_property();
      if (!piece) return piece;
      if (piece->data.empty()) return whole;
      whole.type = piece->type;
      whole.format = piece->format;
      whole.data += piece->data;
    }
  }

  // Reads our transfer property whole and deletes it.
  Result<Property> take_property() {
    Display* dpy = display_->get();
    Property out;
    long offset = 0;
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* raw = nullptr;
      const int rc = XGetWindowProperty(dpy, window_, transfer_property_, offset, kPropertyReadUnits, False,
                                        AnyPropertyType, &type, &format, &items, &after, &raw);
      XUnique<unsigned char> data(raw);
      if (rc != Success || lost()) return fail(lost() ? kConnectionLost : "读取剪贴板数据失败");
      if (type == None) break;
      out.type = type;
      out.format = format;
      const size_t item_size = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
      out.data.append(reinterpret_cast<const char*>(raw), items * item_size);
      if (after == 0) break;
      offset += static_cast<long>(items * static_cast<unsigned long>(format / 8) / 4);
    }
    XDeleteProperty(dpy, window_, transfer_property_);
    return out;
  }

  std::thread thread_;
  std::mutex lock_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<bool> broken_{false};  // the thread ended on a lost connection
  EventFd wake_;

  std::optional<XDisplay> display_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_plain_utf8_ = None, incr_ = None;
  Atom transfer_property_ = None, stamp_property_ = None;
  size_t chunk_ = kIncrChunk;
  std::shared_ptr<const std::string> owned_;  // our text while we own CLIPBOARD
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;
};

X11Clipboard::X11Clipboard(std::string display_name) : display_name_(std::move(display_name)) {}

X11Clipboard::~X11Clipboard() = default;

Result<std::shared_ptr<X11Clipboard::Worker>> X11Clipboard::worker() {
  std::lock_guard guard(lock_);
  if (!worker_ || worker_->broken()) {
    worker_.reset();
    auto started = Worker::start(display_name_);
    if (!started) return fail(started.error());
    worker_ = std::move(*started);
  }
  return worker_;
}

Result<std::string> X11Clipboard::read_text() {
  auto w = worker();
  if (!w) return fail(w.error());
  return (*w)->read();
}

Status X11Clipboard::write_text(const std::string& text) {
  auto w = worker();
  if (!w) return fail(w.error());
  return (*w)->write(text);
}

TextClipboard& system_clipboard() {
  // Never destroyed: detached watcher and task threads may still use it while the process ends.
  static X11Clipboard* clipboard = new X11Clipboard();
  return *clipboard;
}

}  // namespace tessarin::platform
