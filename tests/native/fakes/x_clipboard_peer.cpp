/*
 * A Server owns a separate X connection and a thread that runs jobs queued by call() and answers
 * selection events. own and disown run on that thread through call and block until they finish.
 * read and targets open a fresh connection for each call and act as an ordinary requestor. The
 * server thread reports through the lost_ and incr_replies_ atomics.
 */
#include "fakes/x_clipboard_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessarin::testing {
namespace {

// Example: 100000 bytes go out as INCR, in pieces of 32768, 32768, 32768 and 1696, followed by an
// empty piece.
constexpr size_t kStep = 32 * 1024;  // INCR above this, in steps of this

// Waits up to 5 s for an event that `match` accepts, dropping the others.
template <class Match>
std::optional<XEvent> next_event(Display* d, Match match) {
  // Events that do not match are consumed and discarded. After 5 s without a match the result is
  // nothing.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (match(e)) return e;
    }
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Polling in 50 ms slices lets the deadline be checked even when no events arrive.
    poll(&p, 1, 50);
  }
}

std::optional<std::string> take_property(Display* d, Window w, Atom p, Atom* type_out) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // Passing True deletes the property as it is read. During an INCR transfer, that deletion is the
  // requestor's signal for the next piece.
  if (XGetWindowProperty(d, w, p, 0, 64 * 1024 * 1024, True, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  std::string out;
  if (data) {
    // Xlib returns format-32 data as an array of long, so each 32-bit item takes sizeof(long)
    // bytes. Format 8 gives 1 byte per item and format 16 gives 2.
    out.assign(reinterpret_cast<char*>(data), items * (format == 32 ? sizeof(long) : format / 8));
    XFree(data);
  }
  *type_out = type;
  return out;
}

}  // namespace

// The owning side: a connection and a thread that answers requests.
struct XClipboardPeer::Server {
  Server(const std::string& display, XClipboardPeer& peer) : peer(peer) {
    d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    targets_atom = XInternAtom(d, "TARGETS", False);
    incr = XInternAtom(d, "INCR", False);
    XFlush(d);
    // The thread starts last, after the connection, window and atoms it uses already exist.
    thread = std::thread([this] { run(); });
  }
  ~Server() {
    // After stop is set, the eventfd write wakes run from its poll, so join does not wait out the
    // 100 ms timeout.
    stop = true;
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    thread.join();
    XCloseDisplay(d);
    close(wake);
  }

  // Queues a job, wakes the thread and blocks until the job ends. An exception from the job is
  // rethrown here. Capturing by reference works only because call waits for the job to finish.
  void call(std::function<void()> job) {
    std::promise<void> done;
    {
      std::lock_guard lock(mutex);
      jobs.push_back([&] {
        try {
          job();
          done.set_value();
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
    }
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    done.get_future().get();
  }

  void run() {
    while (!stop) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        // The whole queue is taken under the lock, and the jobs run after it is released.
        now.swap(jobs);
      }
      for (auto& job : now) job();
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
      poll(p, 2, 100);
      if (p[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
    }
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionClear) {
      // SelectionClear means another client has taken CLIPBOARD from this window.
      peer.lost_ = true;
    } else if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      // A reply whose property is None tells the requestor that the request was refused. Only the
      // branches below replace it.
      reply.property = None;
      const char* name_raw = XGetAtomName(d, r.target);
      const std::string name = name_raw ? name_raw : "";
      if (name_raw) XFree(const_cast<char*>(name_raw));
      // Without list_targets, the request for TARGETS falls through to the formats lookup like any
      // other name, and is refused unless a format has that name.
      if (r.target == targets_atom && list_targets) {
        std::vector<Atom> list{targets_atom};
        for (const auto& [n, _] : formats) list.push_back(XInternAtom(d, n.c_str(), False));
        XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = r.property;
      } else if (auto it = formats.find(name); it != formats.end()) {
        const std::string& bytes = it->second;
        if (bytes.size() > kStep) {
          // Watching the requestor's properties lets the thread see each deletion, and each
          // deletion asks for the next piece.
          XSelectInput(d, r.requestor, PropertyChangeMask);
          long size = static_cast<long>(bytes.size());
          // The INCR property holds the total size as a single 32-bit item.
          XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
          // Only one INCR transfer is tracked; a new one replaces any transfer still running.
          sending = Sending{r.requestor, r.property, r.target, bytes, 0};
          ++peer.incr_replies_;
        } else {
          // Small data goes out in one format-8 property whose type is the requested target.
          XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        }
        reply.property = r.property;
      }
      // An event mask of 0 sends the reply to the client that created the requestor window.
      XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && sending &&
               e.xproperty.window == sending->requestor && e.xproperty.atom == sending->property) {
      // n is 0 once every byte has gone out. That empty property ends the transfer and clears
      // sending.
      const size_t n = std::min(kStep, sending->bytes.size() - sending->offset);
      XChangeProperty(d, sending->requestor, sending->property, sending->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(sending->bytes.data() + sending->offset), static_cast<int>(n));
      sending->offset += n;
      if (n == 0) sending.reset();
      XFlush(d);
    }
  }

  struct Sending {
    Window requestor;
    Atom property, type;
    std::string bytes;
    size_t offset;
  };

  XClipboardPeer& peer;
  Display* d = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets_atom = 0, incr = 0;
  std::map<std::string, std::string> formats;  // touched on the thread only
  bool list_targets = true;
  std::optional<Sending> sending;
  // The eventfd counter serves only to wake run; nonblocking mode keeps the drain read from
  // blocking.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::thread thread;
};

XClipboardPeer::XClipboardPeer(const std::string& display) : display_(display) {
  // XInitThreads must come before any other Xlib call, because the server thread and the caller's
  // thread both use Xlib.
  XInitThreads();
  server_ = std::make_unique<Server>(display, *this);
}

XClipboardPeer::~XClipboardPeer() = default;

void XClipboardPeer::own(std::map<std::string, std::string> formats, bool list_targets) {
  // Cleared first, so lost() reports only losses that happen after this call.
  lost_ = false;
  server_->call([&] {
    server_->formats = std::move(formats);
    server_->list_targets = list_targets;
    XSetSelectionOwner(server_->d, server_->clipboard, server_->window, CurrentTime);
    // Asking for the owner again confirms that the server accepted the request.
    if (XGetSelectionOwner(server_->d, server_->clipboard) != server_->window)
      throw std::runtime_error("the peer could not take CLIPBOARD");
  });
}

void XClipboardPeer::disown() {
  server_->call([&] {
    XSetSelectionOwner(server_->d, server_->clipboard, None, CurrentTime);
    // XSync makes sure the release has reached the server before disown returns.
    XSync(server_->d, False);
  });
}

std::optional<std::string> XClipboardPeer::read(const std::string& target) {
  // A separate connection lets read ask for the peer's own selection while the server thread
  // answers it.
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) throw std::runtime_error("cannot open " + display_);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Property events on this window are what announce each INCR piece.
  XSelectInput(d, w, PropertyChangeMask);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom wanted = XInternAtom(d, target.c_str(), False);
  const Atom prop = XInternAtom(d, "PEER_RESULT", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  last_read_incr_ = false;
  XConvertSelection(d, clipboard, wanted, prop, w, CurrentTime);
  std::optional<std::string> result;
  auto notify = next_event(d, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; });
  // A None property means the owner refused the request, or that there is no owner.
  if (notify && notify->xselection.property != None) {
    Atom type = None;
    result = take_property(d, w, prop, &type);
    // An INCR type means the first read carried only the size. Deleting that property started the
    // transfer.
    if (result && type == incr) {
      last_read_incr_ = true;
      std::string whole;
      for (;;) {
        auto step = next_event(d, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop &&
                 e.xproperty.state == PropertyNewValue;
        });
        if (!step) {
          result.reset();
          break;
        }
        auto piece = take_property(d, w, prop, &type);
        if (!piece || piece->empty()) {
          // An empty piece ends the transfer and gives the joined bytes. A failed read, like a
          // timeout, gives nothing.
          result = piece ? std::optional(whole) : std::nullopt;
          break;
        }
        whole += *piece;
      }
    }
  }
  XCloseDisplay(d);
  return result;
}

std::vector<std::string> XClipboardPeer::targets() {
  std::vector<std::string> names;
  auto raw = read("TARGETS");
  if (!raw) return names;
  Display* d = XOpenDisplay(display_.c_str());
  // The TARGETS reply is format 32, so take_property has stored Atom-sized values, and the loop
  // reads raw->size() / sizeof(Atom) of them.
  const auto* atoms = reinterpret_cast<const Atom*>(raw->data());
  for (size_t i = 0; i < raw->size() / sizeof(Atom); ++i) {
    char* name = XGetAtomName(d, atoms[i]);
    if (name) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  XCloseDisplay(d);
  return names;
}

}  // namespace tessarin::testing
