// Our stand-in for an encoder transform: a stream processor with one input and one output
// stream that takes NV12 samples and gives H.264 samples. Synchronous transforms are driven by
// process_input/process_output alone; asynchronous ones also offer an event queue that says when
// they need input or have output. Implemented by the libavcodec backends and by test fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/media/media_objects.h"

namespace tessarin::media {

enum class Message : uint8_t {
  NotifyBeginStreaming,
  NotifyStartOfStream,
  NotifyEndOfStream,
  CommandDrain,  // give out everything held back
  CommandFlush,  // drop everything held back
};

struct OutputStreamInfo {
  static constexpr uint32_t kProvidesSamples = 0x100;
  uint32_t flags = 0;
  uint32_t size = 0;       // bytes a caller-provided output buffer should hold
  uint32_t alignment = 0;
};

// One output stream's slot of a process_output call: the caller's sample (when the transform
// does not provide its own), or the transform's sample on return.
struct OutputDataBuffer {
  uint32_t stream_id = 0;
  std::shared_ptr<Sample> sample;
  uint32_t status = 0;
  std::shared_ptr<void> events;  // an event collection the transform may return
};

class Transform {
 public:
  virtual ~Transform() = default;

  virtual MediaResult<std::shared_ptr<Attributes>> get_attributes() = 0;
  // The transform's event queue; NoInterface for a synchronous transform.
  virtual MediaResult<std::shared_ptr<EventGenerator>> query_event_generator() = 0;

  virtual MediaStatus set_output_type(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t flags) = 0;
  virtual MediaStatus set_input_type(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t flags) = 0;
  virtual MediaResult<std::shared_ptr<MediaType>> get_output_current_type(uint32_t stream) = 0;
  virtual MediaResult<std::shared_ptr<MediaType>> get_output_available_type(uint32_t stream, uint32_t index) = 0;

  virtual MediaStatus process_message(Message message, uintptr_t param) = 0;
  // NotAccepting when output must be collected first.
  virtual MediaStatus process_input(uint32_t stream, const std::shared_ptr<Sample>& sample, uint32_t flags) = 0;
  virtual MediaResult<OutputStreamInfo> get_output_stream_info(uint32_t stream) = 0;
  // NeedMoreInput when nothing is ready; StreamChange when the output type changed and must be
  // set again before output continues.
  virtual MediaStatus process_output(uint32_t flags, std::span<OutputDataBuffer> buffers, uint32_t& status) = 0;
};

// An enumerated transform that is not created yet.
class Activate {
 public:
  virtual ~Activate() = default;
  virtual MediaResult<std::shared_ptr<Transform>> activate_object() = 0;
  // What the transform is, for the log: its registered name and whether it runs on hardware.
  virtual std::string friendly_name() const { return {}; }
  virtual bool is_hardware() const { return false; }
};

}  // namespace tessarin::media
