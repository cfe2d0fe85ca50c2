/*
 * Implements the scripted media runtime, in which the runtime and every object it makes share one
 * State holding the script, the call log, lifetime and call counters, and what the last transform
 * was set and given. Each fake override first looks up a failure key built from its object's name
 * and the call, then hands the call to the base class, so a test can fail any single step. A
 * transform turns each accepted input into a unit, holds it for `latency` offers, then queues it
 * as ready at now plus output_delay on the virtual clock. In async mode it also posts timed events
 * to a queue that its event generator hands out once they fall due.
 */
#include "fakes/fake_media.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace tessarin::testing {

using namespace media;

// Held through shared_ptr by the runtime and by each object it makes, so those objects keep the
// log and counters alive after the runtime is gone.
struct FakeMediaRuntime::State {
  explicit State(H264Clock& c, FakeTransformScript s) : clock(c), script(std::move(s)) {}

  // A reference, so the clock must outlive the runtime and every object made from it.
  H264Clock& clock;
  FakeTransformScript script;

  // Guards the log, call counters, lifetime counters, types and inputs; the script is read without
  // it.
  mutable std::mutex mutex;
  std::vector<std::string> log;
  // Per-factory call counts, giving the N in names such as "buffer#N"; buffers_made reads the
  // "buffer" entry.
  std::map<std::string, int> calls;
  // `live` rises in each constructor that calls born and falls in its destructor, so zero means
  // every counted object was released; FakeAttributes is not counted.
  int com_init = 0, com_uninit = 0, started = 0, shut_down = 0, live = 0, transforms = 0;
  // Nesting depth of com_initialize, which decides whether it answers Ok or False.
  int apartment_depth = 0;
  std::shared_ptr<MediaType> output_type, input_type;
  std::vector<FakeMediaRuntime::Input> inputs;

  void note(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
  // The first call for a name returns 1, so names and keys count from 1.
  int next(const std::string& name) {
    std::lock_guard lock(mutex);
    return ++calls[name];
  }
  void born() { std::lock_guard lock(mutex); ++live; }
  void died() { std::lock_guard lock(mutex); --live; }
  std::optional<MediaError> failure(const std::string& key) const {
    auto it = script.failures.find(key);
    if (it == script.failures.end()) return std::nullopt;
    return it->second;
  }
  bool null_result(const std::string& key) const { return script.null_results.contains(key); }
};

namespace {

using State = FakeMediaRuntime::State;

// Only bytes after a start code are kept, and the output is empty when none is found. Example: 00
// 00 00 01 41 9A 02 05 becomes 00 00 00 04 41 9A 02 05.
std::vector<uint8_t> length_prefixed(const std::vector<uint8_t>& annex_b) {
  // Split at 00 00 00 01 start codes (the fake's own units use only those).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 <= annex_b.size(); ++i)
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 0 && annex_b[i + 3] == 1) starts.push_back(i);
  std::vector<uint8_t> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Each unit ends where the next start code begins; the last runs to the end of the input.
    size_t begin = starts[k] + 4, end = k + 1 < starts.size() ? starts[k + 1] : annex_b.size();
    uint32_t n = static_cast<uint32_t>(end - begin);
    // Four-byte big-endian length ahead of each unit.
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), annex_b.begin() + static_cast<ptrdiff_t>(begin), annex_b.begin() + static_cast<ptrdiff_t>(end));
  }
  return out;
}

// Gives the key part of failure names such as "media_type#2.FrameSize"; a value outside the listed
// cases yields "?".
const char* type_key_name(TypeKey key) {
  switch (key) {
    case TypeKey::MajorType: return "MajorType";
    case TypeKey::Subtype: return "Subtype";
    case TypeKey::FrameSize: return "FrameSize";
    case TypeKey::AvgBitrate: return "AvgBitrate";
    case TypeKey::InterlaceMode: return "InterlaceMode";
    case TypeKey::FrameRate: return "FrameRate";
    case TypeKey::PixelAspectRatio: return "PixelAspectRatio";
    case TypeKey::MaxKeyframeSpacing: return "MaxKeyframeSpacing";
    case TypeKey::MpegSequenceHeader: return "MpegSequenceHeader";
    case TypeKey::NominalRange: return "NominalRange";
    case TypeKey::YuvMatrix: return "YuvMatrix";
  }
  return "?";
}

// Only the guid, uint32 and uint64 setters consult the script; the other MediaType calls go
// straight to the base class.
class FakeMediaType : public MediaType {
 public:
  FakeMediaType(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {
    state_->born();
  }
  ~FakeMediaType() override { state_->died(); }
  MediaStatus set_guid(TypeKey key, Guid value) override {
    if (auto e = check(key)) return std::unexpected(*e);
    return MediaType::set_guid(key, value);
  }
  MediaStatus set_uint32(TypeKey key, uint32_t value) override {
    if (auto e = check(key)) return std::unexpected(*e);
    return MediaType::set_uint32(key, value);
  }
  MediaStatus set_uint64(TypeKey key, uint64_t value) override {
    if (auto e = check(key)) return std::unexpected(*e);
    return MediaType::set_uint64(key, value);
  }

 private:
  // Key is the object's name, a dot and the type key, e.g. "media_type#1.Subtype".
  std::optional<MediaError> check(TypeKey key) const { return state_->failure(name_ + "." + type_key_name(key)); }
  std::shared_ptr<State> state_;
  std::string name_;
};

// Named "buffer#N" by the runtime or "tbuffer" when a transform makes its own output; Lock, Unlock
// and SetCurrentLength each check the name plus that suffix.
class FakeBuffer : public MediaBuffer {
 public:
  FakeBuffer(std::shared_ptr<State> state, std::string name, uint32_t max_length)
      : MediaBuffer(max_length), state_(std::move(state)), name_(std::move(name)) {
    state_->born();
  }
  ~FakeBuffer() override { state_->died(); }
  MediaResult<Locked> lock() override {
    if (auto e = state_->failure(name_ + ".Lock")) return std::unexpected(*e);
    return MediaBuffer::lock();
  }
  MediaStatus unlock() override {
    if (auto e = state_->failure(name_ + ".Unlock")) return std::unexpected(*e);
    return MediaBuffer::unlock();
  }
  MediaStatus set_current_length(uint32_t length) override {
    if (auto e = state_->failure(name_ + ".SetCurrentLength")) return std::unexpected(*e);
    return MediaBuffer::set_current_length(length);
  }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

// Named "sample#N" or "tsample"; each overridden call checks the name plus its suffix before the
// base class runs.
class FakeSample : public Sample {
 public:
  FakeSample(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {
    state_->born();
  }
  ~FakeSample() override { state_->died(); }
  MediaStatus add_buffer(std::shared_ptr<MediaBuffer> buffer) override {
    if (auto e = state_->failure(name_ + ".AddBuffer")) return std::unexpected(*e);
    return Sample::add_buffer(std::move(buffer));
  }
  MediaStatus set_sample_time(int64_t time) override {
    if (auto e = state_->failure(name_ + ".SetSampleTime")) return std::unexpected(*e);
    return Sample::set_sample_time(time);
  }
  MediaStatus set_sample_duration(int64_t duration) override {
    if (auto e = state_->failure(name_ + ".SetSampleDuration")) return std::unexpected(*e);
    return Sample::set_sample_duration(duration);
  }
  MediaResult<uint32_t> buffer_count() const override {
    if (auto e = state_->failure(name_ + ".GetBufferCount")) return std::unexpected(*e);
    return Sample::buffer_count();
  }
  MediaResult<std::shared_ptr<MediaBuffer>> buffer_by_index(uint32_t index) const override {
    if (auto e = state_->failure(name_ + ".GetBufferByIndex")) return std::unexpected(*e);
    return Sample::buffer_by_index(index);
  }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

// Only TransformAsyncUnlock and LowLatency can be made to fail; every other key is stored
// directly.
class FakeAttributes : public Attributes {
 public:
  explicit FakeAttributes(std::shared_ptr<State> state) : state_(std::move(state)) {}
  MediaStatus set_uint32(AttrKey key, uint32_t value) override {
    if (key == AttrKey::TransformAsyncUnlock)
      if (auto e = state_->failure("set_async_unlock")) return std::unexpected(*e);
    if (key == AttrKey::LowLatency)
      if (auto e = state_->failure("set_low_latency")) return std::unexpected(*e);
    return Attributes::set_uint32(key, value);
  }

 private:
  std::shared_ptr<State> state_;
};

// The event queue shared by a transform and its generator, ordered by due time.
struct EventQueue {
  // A multimap, so events due at the same moment are all kept, in the order they were posted.
  std::multimap<H264Clock::TimePoint, uint32_t> events;
};

// Shares its transform's queue, so events posted after the generator was made are still seen.
class FakeEventGenerator : public EventGenerator {
 public:
  FakeEventGenerator(std::shared_ptr<State> state, std::shared_ptr<EventQueue> queue)
      : state_(std::move(state)), queue_(std::move(queue)) {
    state_->born();
  }
  ~FakeEventGenerator() override { state_->died(); }
  // Hands out the earliest event only once its due time is not after the clock's now; otherwise
  // NoEventsAvailable, without waiting and whatever the flags.
  MediaResult<std::shared_ptr<MediaEvent>> get_event(uint32_t) override {
    auto it = queue_->events.begin();
    if (it == queue_->events.end() || it->first > state_->clock.now()) return media_fail(hr::NoEventsAvailable);
    auto event = std::make_shared<MediaEvent>(it->second);
    queue_->events.erase(it);
    return event;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<EventQueue> queue_;
};

// Keeps its own copy of the script taken at construction, so edits through
// FakeMediaRuntime::script only reach transforms activated later.
class FakeTransform : public Transform {
 public:
  FakeTransform(std::shared_ptr<State> state, int id)
      : state_(std::move(state)),
        id_(id),
        script_(state_->script),
        attributes_(std::make_shared<FakeAttributes>(state_)),
        queue_(std::make_shared<EventQueue>()),
        stream_change_pending_(script_.stream_change_header.has_value()) {
    state_->born();
    // The base-class call skips FakeAttributes' failure checks, so marking the transform async
    // cannot be scripted to fail.
    if (script_.async) (void)attributes_->Attributes::set_uint32(AttrKey::TransformAsync, 1);
  }
  ~FakeTransform() override {
    // Logged so tests can check when a transform is released relative to other calls such as
    // shutdown.
    state_->note("~transform#" + std::to_string(id_));
    state_->died();
  }

  MediaResult<std::shared_ptr<Attributes>> get_attributes() override {
    if (auto e = state_->failure("get_attributes")) return std::unexpected(*e);
    // A null result is a success carrying no object, unlike a failure key.
    if (state_->null_result("get_attributes")) return std::shared_ptr<Attributes>();
    return attributes_;
  }

  MediaResult<std::shared_ptr<EventGenerator>> query_event_generator() override {
    if (auto e = state_->failure("query_event_generator")) return std::unexpected(*e);
    if (state_->null_result("query_event_generator")) return std::shared_ptr<EventGenerator>();
    // A synchronous transform has no event generator and answers NoInterface.
    if (!script_.async) return media_fail(hr::NoInterface);
    return std::make_shared<FakeEventGenerator>(state_, queue_);
  }

  // Logs before the failure checks, so a failed call still appears in the log; "reset_output_type"
  // applies only once an output type has been stored.
  MediaStatus set_output_type(uint32_t, const std::shared_ptr<MediaType>& type, uint32_t) override {
    state_->note("SetOutputType");
    if (auto e = state_->failure("set_output_type")) return std::unexpected(*e);
    if (output_type_)
      if (auto e = state_->failure("reset_output_type")) return std::unexpected(*e);
    // Stores a clone, so later changes to the caller's type do not alter what the transform or
    // output_type() report.
    output_type_ = type->clone();
    std::lock_guard lock(state_->mutex);
    state_->output_type = output_type_;
    return {};
  }

  MediaStatus set_input_type(uint32_t, const std::shared_ptr<MediaType>& type, uint32_t) override {
    state_->note("SetInputType");
    if (auto e = state_->failure("set_input_type")) return std::unexpected(*e);
    input_type_ = type->clone();
    std::lock_guard lock(state_->mutex);
    state_->input_type = input_type_;
    return {};
  }

  MediaResult<std::shared_ptr<MediaType>> get_output_current_type(uint32_t) override {
    if (auto e = state_->failure("get_output_current_type")) return std::unexpected(*e);
    // TypeNotSet until a set_output_type call succeeds.
    if (!output_type_) return media_fail(hr::TypeNotSet);
    return output_type_->clone();
  }

  MediaResult<std::shared_ptr<MediaType>> get_output_available_type(uint32_t, uint32_t) override {
    state_->note("GetOutputAvailableType");
    if (auto e = state_->failure("get_output_available_type")) return std::unexpected(*e);
    // Starts from the current output type, or an empty type before one is set, and adds the
    // scripted sequence header on every call when there is one.
    auto type = output_type_ ? output_type_->clone() : std::make_shared<MediaType>();
    if (script_.stream_change_header) (void)type->set_blob(TypeKey::MpegSequenceHeader, *script_.stream_change_header);
    return type;
  }

  MediaStatus process_message(Message message, uintptr_t) override {
    // Indexed by the Message's numeric value, so it relies on the five messages numbering 0 to 4
    // in this order.
    static const char* names[] = {"BeginStreaming", "StartOfStream", "EndOfStream", "CommandDrain", "CommandFlush"};
    state_->note(std::string("ProcessMessage(") + names[static_cast<int>(message)] + ")");
    if (message == Message::NotifyBeginStreaming)
      if (auto e = state_->failure("begin_streaming")) return std::unexpected(*e);
    if (message == Message::NotifyStartOfStream) {
      if (auto e = state_->failure("start_of_stream")) return std::unexpected(*e);
      // Async start of stream posts NeedInput due at once, which starts the event loop.
      if (script_.async) post(event::NeedInput, state_->clock.now());
    }
    // Drain releases all held units in order; DrainComplete shares their due time but is posted
    // after their HaveOutput events, so the multimap yields it last.
    if (message == Message::CommandDrain && script_.drain_releases) {
      while (!held_.empty()) {
        release(std::move(held_.front().unit));
        held_.pop_front();
      }
      if (script_.async) post(event::DrainComplete, state_->clock.now() + script_.output_delay);
    }
    // Flush drops held and ready units but leaves events already posted in the queue.
    if (message == Message::CommandFlush) {
      held_.clear();
      ready_.clear();
    }
    return {};
  }

  MediaStatus process_input(uint32_t, const std::shared_ptr<Sample>& sample, uint32_t) override {
    // Counts every call, accepted or not, for refuse_calls and the log entry.
    const uint64_t call = ++input_calls_;
    state_->note("ProcessInput#" + std::to_string(call));
    if (auto e = state_->failure("process_input")) return std::unexpected(*e);
    // Held units age on every call that gets past the failure check, refused calls included.
    // Example with latency 2: unit 1 is held at call 1, reaches 1 offer at call 2 and 2 at call 3,
    // so it is released during call 3.
    for (Held& h : held_) h.offers++;
    while (!held_.empty() && held_.front().offers >= script_.latency) {
      release(std::move(held_.front().unit));
      held_.pop_front();
    }
    // Returns before recording, so accepted_ does not advance; with refuse_calls {2}, call 3
    // becomes accepted input 2 and gives fake_unit(2).
    if (script_.refuse_calls.contains(call)) return media_fail(hr::NotAccepting);

    const uint64_t n = ++accepted_;
    record(*sample);
    std::vector<uint8_t> unit;
    // Silent mode or a scripted empty unit leaves nothing, and release ignores empty units, so
    // such inputs give no output.
    if (!script_.silent) unit = script_.unit ? script_.unit(n) : fake_unit(n);
    if (script_.length_prefixed && !unit.empty()) unit = length_prefixed(unit);
    // Latency 0 releases the unit during this same call.
    if (script_.latency == 0) release(std::move(unit));
    else held_.push_back({std::move(unit), 0});
    if (script_.async && script_.need_input_after_accept) post(event::NeedInput, state_->clock.now() + script_.output_delay);
    return {};
  }

  MediaResult<OutputStreamInfo> get_output_stream_info(uint32_t) override {
    state_->note("GetOutputStreamInfo");
    if (auto e = state_->failure("get_output_stream_info")) return std::unexpected(*e);
    // The flags field carries kProvidesSamples only when the script says the transform brings its
    // own samples.
    return OutputStreamInfo{script_.provides_samples ? OutputStreamInfo::kProvidesSamples : 0u, script_.cb_size,
                            script_.cb_alignment};
  }

  // Answers NeedMoreInput until the front ready unit is due. A pending stream change is answered
  // only once a unit is due; that unit stays queued and comes out on the next call.
  MediaStatus process_output(uint32_t, std::span<OutputDataBuffer> buffers, uint32_t& status) override {
    status = 0;
    state_->note("ProcessOutput");
    if (auto e = state_->failure("process_output")) return std::unexpected(*e);
    const auto now = state_->clock.now();
    if (ready_.empty() || ready_.front().due > now) return media_fail(hr::NeedMoreInput);
    if (stream_change_pending_) {
      stream_change_pending_ = false;
      return media_fail(hr::StreamChange);
    }
    std::vector<uint8_t> unit = std::move(ready_.front().unit);
    ready_.pop_front();
    // Only the first entry of `buffers` is used, so the caller must pass at least one.
    OutputDataBuffer& out = buffers[0];
    // The transform's own buffer is sized exactly to the unit, and base-class calls keep failure
    // keys out of this path.
    if (script_.provides_samples) {
      auto buffer = std::make_shared<FakeBuffer>(state_, "tbuffer", static_cast<uint32_t>(unit.size()));
      auto locked = buffer->MediaBuffer::lock();
      std::memcpy(locked->data, unit.data(), unit.size());
      (void)buffer->MediaBuffer::unlock();
      (void)buffer->MediaBuffer::set_current_length(static_cast<uint32_t>(unit.size()));
      auto sample = std::make_shared<FakeSample>(state_, "tsample");
      (void)sample->Sample::add_buffer(buffer);
      out.sample = sample;
      return {};
    }
    // With caller-given samples, buffer 0 of the sample is written; the unit has already been
    // popped, so on BufferTooSmall it is dropped.
    if (!out.sample) return media_fail(hr::Pointer);
    // The base-class calls skip the caller's scripted sample and buffer failures here.
    auto buffer = out.sample->Sample::buffer_by_index(0);
    if (!buffer) return std::unexpected(buffer.error());
    auto locked = (*buffer)->MediaBuffer::lock();
    if (locked->max_length < unit.size()) return media_fail(hr::BufferTooSmall);
    std::memcpy(locked->data, unit.data(), unit.size());
    (void)(*buffer)->MediaBuffer::unlock();
    (void)(*buffer)->MediaBuffer::set_current_length(static_cast<uint32_t>(unit.size()));
    return {};
  }

 private:
  struct Held {
    std::vector<uint8_t> unit;
    // process_input calls seen since the unit was held, compared against latency.
    uint64_t offers = 0;
  };
  struct Ready {
    std::vector<uint8_t> unit;
    // Clock time from which process_output may hand the unit out.
    H264Clock::TimePoint due;
  };

  void post(uint32_t type, H264Clock::TimePoint due) { queue_->events.emplace(due, type); }

  // Records clock time, sample time, duration and the first buffer's bytes up to its current
  // length; a sample with no buffer is recorded with no bytes.
  void record(const Sample& sample) {
    FakeMediaRuntime::Input in{state_->clock.now(), sample.sample_time(), sample.sample_duration(), {}};
    if (auto buffer = sample.Sample::buffer_by_index(0)) {
      auto locked = (*buffer)->MediaBuffer::lock();
      in.bytes.assign(locked->data, locked->data + locked->current_length);
      (void)(*buffer)->MediaBuffer::unlock();
    }
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back(std::move(in));
  }

  // Empty units are dropped without an event; otherwise the unit is due output_delay from now and
  // async mode posts HaveOutput for that same moment.
  void release(std::vector<uint8_t> unit) {
    if (unit.empty()) return;
    const auto due = state_->clock.now() + script_.output_delay;
    ready_.push_back({std::move(unit), due});
    if (script_.async) post(event::HaveOutput, due);
  }

  std::shared_ptr<State> state_;
  int id_;
  FakeTransformScript script_;
  std::shared_ptr<FakeAttributes> attributes_;
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<MediaType> output_type_, input_type_;
  std::deque<Held> held_;
  std::deque<Ready> ready_;
  // input_calls_ counts every process_input call, accepted_ only those accepted, which numbers the
  // units.
  uint64_t input_calls_ = 0, accepted_ = 0;
  // Starts true only when a stream change header is scripted, and is cleared by the first
  // StreamChange answer.
  bool stream_change_pending_;
};

class FakeActivate : public Activate {
 public:
  explicit FakeActivate(std::shared_ptr<State> state) : state_(std::move(state)) { state_->born(); }
  ~FakeActivate() override { state_->died(); }
  // The id is taken before the failure and null checks, so a failed or null activation still uses
  // a number and counts in transforms_created.
  MediaResult<std::shared_ptr<Transform>> activate_object() override {
    int id;
    {
      std::lock_guard lock(state_->mutex);
      id = ++state_->transforms;
    }
    state_->note("activate#" + std::to_string(id));
    if (auto e = state_->failure("activate_object")) return std::unexpected(*e);
    if (state_->null_result("activate_object")) return std::shared_ptr<Transform>();
    return std::make_shared<FakeTransform>(state_, id);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// The tag is n's low byte, so n = 1 and n = 257 carry the same tag; input 1 gives three
// start-coded units, every later input one unit.
std::vector<uint8_t> fake_unit(uint64_t n) {
  const uint8_t tag = static_cast<uint8_t>(n);
  if (n == 1)
    return {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, tag,   // SPS
            0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,        // PPS
            0, 0, 0, 1, 0x65, 0x88, 0x84, tag};        // IDR slice
  return {0, 0, 0, 1, 0x41, 0x9A, 0x02, tag};          // non-IDR slice
}

FakeMediaRuntime::FakeMediaRuntime(H264Clock& clock, FakeTransformScript script)
    : state_(std::make_shared<State>(clock, std::move(script))) {}

FakeMediaRuntime::~FakeMediaRuntime() = default;

// Transforms copy the script when created, while runtime-level failures such as "startup" read it
// on each call.
FakeTransformScript& FakeMediaRuntime::script() { return state_->script; }

std::vector<std::string> FakeMediaRuntime::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Counts entries equal to `entry` as a whole string, not those containing it.
size_t FakeMediaRuntime::count(const std::string& entry) const {
  auto l = log();
  return static_cast<size_t>(std::count(l.begin(), l.end(), entry));
}

size_t FakeMediaRuntime::position(const std::string& entry) const {
  auto l = log();
  auto it = std::find(l.begin(), l.end(), entry);
  return it == l.end() ? std::string::npos : static_cast<size_t>(it - l.begin());
}

int FakeMediaRuntime::com_initialized() const { std::lock_guard l(state_->mutex); return state_->com_init; }
int FakeMediaRuntime::com_uninitialized() const { std::lock_guard l(state_->mutex); return state_->com_uninit; }
int FakeMediaRuntime::started() const { std::lock_guard l(state_->mutex); return state_->started; }
int FakeMediaRuntime::shut_down() const { std::lock_guard l(state_->mutex); return state_->shut_down; }
int FakeMediaRuntime::live_objects() const { std::lock_guard l(state_->mutex); return state_->live; }
int FakeMediaRuntime::transforms_created() const { std::lock_guard l(state_->mutex); return state_->transforms; }
// Counts calls, failed ones included, since the number is taken before the failure check.
int FakeMediaRuntime::buffers_made() const {
  std::lock_guard l(state_->mutex);
  auto it = state_->calls.find("buffer");
  return it == state_->calls.end() ? 0 : it->second;
}
std::shared_ptr<MediaType> FakeMediaRuntime::output_type() const { std::lock_guard l(state_->mutex); return state_->output_type; }
std::shared_ptr<MediaType> FakeMediaRuntime::input_type() const { std::lock_guard l(state_->mutex); return state_->input_type; }
std::vector<FakeMediaRuntime::Input> FakeMediaRuntime::inputs() const { std::lock_guard l(state_->mutex); return state_->inputs; }

// The failure check comes first, so a failed call changes no counter. The first call answers Ok
// and nested calls False; depth 0 gives Ok, then 1 gives False.
MediaResult<uint32_t> FakeMediaRuntime::com_initialize() {
  if (auto e = state_->failure("com_initialize")) return std::unexpected(*e);
  std::lock_guard lock(state_->mutex);
  state_->com_init++;
  return state_->apartment_depth++ == 0 ? hr::Ok : hr::False;
}

// Never fails, and counts each call whether or not a matching com_initialize succeeded.
void FakeMediaRuntime::com_uninitialize() {
  std::lock_guard lock(state_->mutex);
  state_->com_uninit++;
  state_->apartment_depth--;
}

// Logged before the checks; a wrong version answers InvalidArg and is not counted as started.
MediaStatus FakeMediaRuntime::startup(uint32_t version, uint32_t) {
  state_->note("startup");
  if (auto e = state_->failure("startup")) return std::unexpected(*e);
  if (version != kMediaVersion) return media_fail(hr::InvalidArg);
  std::lock_guard lock(state_->mutex);
  state_->started++;
  return {};
}

// Never fails; logged so tests can order it against "~transform#N".
MediaStatus FakeMediaRuntime::shutdown() {
  state_->note("shutdown");
  std::lock_guard lock(state_->mutex);
  state_->shut_down++;
  return {};
}

MediaResult<std::vector<std::shared_ptr<Activate>>> FakeMediaRuntime::enum_transforms(
    Category category, uint32_t flags, const TypeInfo& input, const TypeInfo& output) {
  state_->note("enum");
  if (auto e = state_->failure("enum_transforms")) return std::unexpected(*e);
  std::vector<std::shared_ptr<Activate>> found;
  if (state_->null_result("enum_transforms")) return found;
  // Any other category, a missing hardware flag or other subtypes give an empty list as a success.
  if (category != Category::VideoEncoder || !(flags & kEnumHardware) || input.subtype != Guid::Nv12 ||
      output.subtype != Guid::H264)
    return found;
  // Two candidates, so that releasing all but the first is exercised.
  found.push_back(state_->null_result("enum_first") ? nullptr : std::make_shared<FakeActivate>(state_));
  found.push_back(std::make_shared<FakeActivate>(state_));
  return found;
}

MediaResult<std::shared_ptr<MediaType>> FakeMediaRuntime::create_media_type() {
  // The number is taken before the checks, so "create_media_type#2" means the second call overall,
  // whether or not the first failed.
  const std::string name = "media_type#" + std::to_string(state_->next("media_type"));
  if (auto e = state_->failure("create_" + name)) return std::unexpected(*e);
  if (state_->null_result("create_" + name)) return std::shared_ptr<MediaType>();
  return std::make_shared<FakeMediaType>(state_, name);
}

MediaResult<std::shared_ptr<MediaBuffer>> FakeMediaRuntime::create_memory_buffer(uint32_t max_length) {
  const std::string name = "buffer#" + std::to_string(state_->next("buffer"));
  // substr(7) drops "buffer#", leaving N, so the key is "create_memory_buffer#N".
  if (auto e = state_->failure("create_memory_buffer#" + name.substr(7))) return std::unexpected(*e);
  return std::make_shared<FakeBuffer>(state_, name, max_length);
}

MediaResult<std::shared_ptr<Sample>> FakeMediaRuntime::create_sample() {
  const std::string name = "sample#" + std::to_string(state_->next("sample"));
  // "sample#" is also seven characters, so the key is "create_sample#N".
  if (auto e = state_->failure("create_sample#" + name.substr(7))) return std::unexpected(*e);
  return std::make_shared<FakeSample>(state_, name);
}

}  // namespace tessarin::testing
