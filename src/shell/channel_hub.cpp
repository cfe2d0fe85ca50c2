#include "shell/channel_hub.h"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "shell/main_thread.h"

namespace tessarin::shell {

struct ChannelHub::Stream {
  explicit Stream(uint64_t document) : document(document) {}

  const uint64_t document;
  std::mutex mutex;
  std::condition_variable room;
  QByteArray pending;          // frames not yet taken by a poll
  int pending_count = 0;       // how many
  int handed_count = 0;        // frames of the last answer, until the page's next poll comes
  bool closed = false;         // the page's document is gone: sends fail
  bool flush_queued = false;   // a flush is posted to the GUI thread
  bool has_parked = false;     // a poll waits for frames
  QPointer<QWebEngineUrlRequestJob> parked;  // GUI thread only
  QWebEngineUrlRequestJob* parked_raw = nullptr;
};

namespace {

// A poll answer's body: the queued frames from `skip` on, without copying them again.
class PollBody : public QBuffer {
 public:
  PollBody(QByteArray frames, qsizetype skip, QObject* parent) : QBuffer(parent), frames_(std::move(frames)) {
    setData(QByteArray::fromRawData(frames_.constData() + skip, frames_.size() - skip));
    open(QIODevice::ReadOnly);
  }

 private:
  QByteArray frames_;
};

// The content type tells the page how to read the answer: one frame as it is (the common case,
// which the page takes without a copy), several length-prefixed frames, or the channel's end.
void answer(QWebEngineUrlRequestJob* job, QByteArray frames, int count) {
  if (count == 0) return job->reply("application/x-shell-end", new PollBody({}, 0, job));
  if (count == 1) return job->reply("application/x-shell-frame", new PollBody(std::move(frames), 4, job));
  job->reply("application/x-shell-batch", new PollBody(std::move(frames), 0, job));
}

class PageChannel final : public Channel {
 public:
  PageChannel(ChannelHub* hub, std::shared_ptr<ChannelHub::Stream> stream)
      : hub_(hub), stream_(std::move(stream)) {}

  Status send(std::span<const uint8_t> bytes) override { return hub_->send(stream_, bytes); }
  bool is_open() const override {
    std::lock_guard lock(stream_->mutex);
    return !stream_->closed;
  }
  // The page starts its next poll from the handler of the answer before, so until that poll
  // comes the answer's frames are still on their way to the page's callback.
  size_t backlog() const override {
    std::lock_guard lock(stream_->mutex);
    return stream_->closed ? 0 : size_t(stream_->pending_count + stream_->handed_count);
  }

 private:
  ChannelHub* hub_;
  std::shared_ptr<ChannelHub::Stream> stream_;
};

}  // namespace

Status ChannelHub::send(const std::shared_ptr<Stream>& stream, std::span<const uint8_t> bytes) {
  auto& s = *stream;
  if (bytes.size() > UINT32_MAX) return fail("channel message too large");
  const size_t need = bytes.size() + 4;
  std::unique_lock lock(s.mutex);
  auto has_room = [&] {
    return s.closed || s.pending.isEmpty() || size_t(s.pending.size()) + need <= kBacklogLimit;
  };
  if (!has_room() && (on_main_thread() || !s.room.wait_for(lock, kFullWait, has_room)))
    return fail("the page does not read its channel");
  if (s.closed) return fail("the channel's page is gone");
  const auto size = uint32_t(bytes.size());
  const char header[4] = {char(size), char(size >> 8), char(size >> 16), char(size >> 24)};
  s.pending.reserve(s.pending.size() + qsizetype(need));
  s.pending.append(header, 4);
  s.pending.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  ++s.pending_count;
  if (s.has_parked && !s.flush_queued) {
    s.flush_queued = true;
    lock.unlock();
    QMetaObject::invokeMethod(this, [this, stream] { flush(stream); }, Qt::QueuedConnection);
  }
  return {};
}

Status ChannelHub::add(const std::string& token, uint64_t document) {
  if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail("invalid channel token");
  if (!streams_.try_emplace(token, std::make_shared<Stream>(document)).second)
    return fail("channel token already in use");
  return {};
}

std::shared_ptr<Channel> ChannelHub::find(const std::string& token, uint64_t document) {
  auto it = streams_.find(token);
  if (it == streams_.end() || it->second->document != document) return nullptr;
  return std::make_shared<PageChannel>(this, it->second);
}

void ChannelHub::close_document(uint64_t document) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto stream = it->second;
    if (stream->document != document) {
      ++it;
      continue;
    }
    it = streams_.erase(it);
    QWebEngineUrlRequestJob* job = nullptr;
    {
      std::lock_guard lock(stream->mutex);
      stream->closed = true;
      stream->pending.clear();
      stream->pending_count = 0;
      if (stream->has_parked) job = stream->parked.data();
      stream->has_parked = false;
      stream->parked_raw = nullptr;
    }
    stream->room.notify_all();
    if (job != nullptr) answer(job, {}, 0);
  }
}

void ChannelHub::poll(const std::string& token, QWebEngineUrlRequestJob* job) {
  auto it = streams_.find(token);
  if (it == streams_.end()) return answer(job, {}, 0);
  auto stream = it->second;
  QByteArray frames;
  int count = 0;
  {
    std::lock_guard lock(stream->mutex);
    if (stream->has_parked) {
      // One poll at a time per channel; a second one is not the page's own.
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    stream->handed_count = 0;  // this poll comes from the handler of the last answer
    if (stream->pending.isEmpty()) {
      stream->has_parked = true;
      stream->parked = job;
      stream->parked_raw = job;
    } else {
      frames.swap(stream->pending);
      count = std::exchange(stream->pending_count, 0);
      stream->handed_count = count;
    }
  }
  if (count == 0) {
    // The page cancelled the poll (its document went away): forget it.
    connect(job, &QObject::destroyed, this, [stream, job] {
      std::lock_guard lock(stream->mutex);
      if (stream->parked_raw == job) {
        stream->has_parked = false;
        stream->parked_raw = nullptr;
      }
    });
    return;
  }
  stream->room.notify_all();
  answer(job, std::move(frames), count);
}

void ChannelHub::flush(const std::shared_ptr<Stream>& stream) {
  QWebEngineUrlRequestJob* job = nullptr;
  QByteArray frames;
  int count = 0;
  {
    std::lock_guard lock(stream->mutex);
    stream->flush_queued = false;
    if (!stream->has_parked || stream->parked.isNull() || stream->pending.isEmpty()) return;
    job = stream->parked.data();
    stream->has_parked = false;
    stream->parked_raw = nullptr;
    frames.swap(stream->pending);
    count = std::exchange(stream->pending_count, 0);
    stream->handed_count = count;
  }
  stream->room.notify_all();
  answer(job, std::move(frames), count);
}

}  // namespace tessarin::shell
