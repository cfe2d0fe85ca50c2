// The frame handler's side of a session's H.264 encoder worker: the one-place slot the handler
// stores each paced frame in (newest wins, never queued), the worker's failed flag and its stop.
// The handler holds one only when the session asked for H.264 and a worker was started for it;
// without one it encodes JPEG itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessarin {

class H264Pipeline {
 public:
  // Releasing a pipeline stops and joins its worker.
  virtual ~H264Pipeline() = default;

  // The worker gave up on the hardware path; frames take the JPEG path from now on.
  virtual bool failed() const = 0;
  // The worker has ended without giving up: its send on the channel failed, so nobody reads the
  // session's frames any more.
  virtual bool ended_without_failure() const = 0;
  // Whether a frame stored now would be encoded and its unit taken by the page: the slot is
  // empty and the channel has no backlog. The worker may still be encoding the frame before, so
  // the capture of the next frame overlaps that encode.
  virtual bool ready_for_frame() const { return true; }
  // Asks the worker to encode its last frame once more (a still screen's refresh: a unit that
  // repeats the picture costs next to nothing). False when there is no such frame.
  virtual bool repeat_last() { return false; }
  // Replaces the slot's content with this frame: NV12 of even_up(width) × even_up(height).
  virtual void store_latest(std::vector<uint8_t> nv12, uint32_t width, uint32_t height) = 0;
  // Memory for the next frame that the worker is done with; empty when there is none.
  virtual std::vector<uint8_t> spare_memory() { return {}; }
  // Sets the worker's stop flag and joins it; a second call only sets the flag.
  virtual void stop() = 0;
};

}  // namespace tessarin
