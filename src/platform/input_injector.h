// InputInjector: the desktop's input facility as the control logic sees it. It carries out
// input records in order and answers how many it carried out, and it reports the metrics of the
// desktop that absolute moves span. One factory makes the platform's implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/input_records.h"

namespace tessarin {

// The metrics the pointer mapping reads, numbered as the desktop numbers them.
enum class SystemMetric : int {
  ScreenWidth = 0,           // SM_CXSCREEN: the primary screen
  ScreenHeight = 1,          // SM_CYSCREEN
  VirtualScreenX = 76,       // SM_XVIRTUALSCREEN: the virtual desktop's origin
  VirtualScreenY = 77,       // SM_YVIRTUALSCREEN
  VirtualScreenWidth = 78,   // SM_CXVIRTUALSCREEN
  VirtualScreenHeight = 79,  // SM_CYVIRTUALSCREEN
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Carries out `records` in order, stopping at the first that cannot be carried out. Answers
  // the count carried out (at least 1), or, when none was, the cause.
  virtual Result<uint32_t> send_input(std::span<const InputRecord> records) = 0;

  // The metric's value; 0 when it cannot be read.
  virtual int32_t system_metric(SystemMetric metric) = 0;
};

// The injector of this desktop: XTest on the X server of $DISPLAY, connected on first use.
std::unique_ptr<InputInjector> make_input_injector();

}  // namespace tessarin
