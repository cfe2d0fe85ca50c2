// A scripted media runtime and H.264 transform for the encoder and worker tests: synchronous or
// asynchronous (events timed on a virtual clock), output held back for some frames, refused
// input, stream changes carrying a sequence header, length-prefixed output, and a failure of any
// named call. Everything it creates reports its calls to one log and its lifetime to counters,
// so tests can check order and balance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "h264/h264_clock.h"
#include "platform/media/media_runtime.h"

namespace tessarin::testing {

struct FakeTransformScript {
  bool async = false;
  bool provides_samples = false;  // the transform brings its own output samples
  uint32_t cb_size = 0;
  uint32_t cb_alignment = 0;

  // The unit given for the n-th accepted input (from 1); empty: that input gives nothing.
  // Default: SPS, PPS and an IDR slice for the first input, a non-IDR slice after, each
  // carrying n.
  std::function<std::vector<uint8_t>(uint64_t n)> unit;
  // Give units as 4-byte big-endian lengths and NAL units instead of with start codes.
  bool length_prefixed = false;
  // Unit n comes out once input n + latency is offered (process_input called), or on a drain
  // command when drain_releases is set.
  uint64_t latency = 0;
  bool drain_releases = true;
  // Never gives anything (inputs are still accepted).
  bool silent = false;
  // process_input calls (counted from 1) answered NotAccepting.
  std::set<uint64_t> refuse_calls;
  // Asynchronous: have-output comes this long after a unit is released; need-input comes at
  // start of stream and, when need_input_after_accept is set, output_delay after each input.
  std::chrono::milliseconds output_delay{0};
  bool need_input_after_accept = true;
  // Before the first unit, process_output answers a stream change whose available type
  // carries this sequence header (absent: no stream change).
  std::optional<std::vector<uint8_t>> stream_change_header;
  // Calls that fail. Keys: "com_initialize", "startup", "enum_transforms", "activate_object",
  // "get_attributes", "set_async_unlock", "set_low_latency", "query_event_generator",
  // "set_output_type" (every call), "reset_output_type" (calls after the first), "set_input_type", "get_output_current_type", "begin_streaming",
  // "start_of_stream", "process_input", "get_output_stream_info", "process_output",
  // "get_output_available_type", "create_media_type#N", "create_memory_buffer#N",
  // "create_sample#N" (the N-th call of the factory), "media_type#N.<Key>" with Key one of
  // MajorType Subtype FrameSize AvgBitrate InterlaceMode FrameRate PixelAspectRatio
  // MaxKeyframeSpacing, "buffer#N.Lock|Unlock|SetCurrentLength",
  // "sample#N.AddBuffer|SetSampleTime|SetSampleDuration|GetBufferCount|GetBufferByIndex".
  std::map<std::string, media::MediaError> failures;
  // Calls that succeed without an object: "enum_transforms" (empty list), "enum_first"
  // (a null first entry), "activate_object", "get_attributes", "query_event_generator",
  // "create_media_type#N".
  std::set<std::string> null_results;
};

// The standard units: what the default script gives for input n.
std::vector<uint8_t> fake_unit(uint64_t n);

class FakeMediaRuntime : public media::MediaRuntime {
 public:
  explicit FakeMediaRuntime(H264Clock& clock, FakeTransformScript script = {});
  ~FakeMediaRuntime() override;

  // The script of transforms activated from now on.
  FakeTransformScript& script();

  // Calls in order, e.g. "activate#1", "ProcessInput#1", "ProcessMessage(CommandDrain)#1",
  // "~transform#1", "shutdown".
  std::vector<std::string> log() const;
  size_t count(const std::string& entry) const;
  // Position of the first entry equal to `entry` in the log, or npos.
  size_t position(const std::string& entry) const;

  int com_initialized() const;
  int com_uninitialized() const;
  int started() const;
  int shut_down() const;
  // Objects created by this runtime that are still alive (transforms, activations, event
  // generators, media types, buffers, samples).
  int live_objects() const;
  int transforms_created() const;
  // create_memory_buffer calls so far.
  int buffers_made() const;

  // What the last transform was told and given.
  struct Input {
    H264Clock::TimePoint at;  // when process_input accepted it
    int64_t time = 0;
    int64_t duration = 0;
    std::vector<uint8_t> bytes;
  };
  std::shared_ptr<media::MediaType> output_type() const;
  std::shared_ptr<media::MediaType> input_type() const;
  std::vector<Input> inputs() const;

  media::MediaResult<uint32_t> com_initialize() override;
  void com_uninitialize() override;
  media::MediaStatus startup(uint32_t version, uint32_t flags) override;
  media::MediaStatus shutdown() override;
  media::MediaResult<std::vector<std::shared_ptr<media::Activate>>> enum_transforms(
      media::Category category, uint32_t flags, const media::TypeInfo& input, const media::TypeInfo& output) override;
  media::MediaResult<std::shared_ptr<media::MediaType>> create_media_type() override;
  media::MediaResult<std::shared_ptr<media::MediaBuffer>> create_memory_buffer(uint32_t max_length) override;
  media::MediaResult<std::shared_ptr<media::Sample>> create_sample() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::testing
