// A fake InputInjector: records every send_input call with its records, answers metrics from a
// table, and can refuse records (with a cause) or report fewer records carried out than given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.h"

namespace tessarin::testing {

class FakeInputInjector : public InputInjector {
 public:
  Result<uint32_t> send_input(std::span<const InputRecord> records) override;
  int32_t system_metric(SystemMetric metric) override { return metrics[metric]; }

  // Every call as given, refused or not.
  std::vector<std::vector<InputRecord>> calls;
  // Default: a 1920x1080 desktop at the origin.
  std::map<SystemMetric, int32_t> metrics{
      {SystemMetric::ScreenWidth, 1920},        {SystemMetric::ScreenHeight, 1080},
      {SystemMetric::VirtualScreenX, 0},        {SystemMetric::VirtualScreenY, 0},
      {SystemMetric::VirtualScreenWidth, 1920}, {SystemMetric::VirtualScreenHeight, 1080}};
  // The cause when a record is refused; carrying out stops at the first refused record.
  std::function<std::optional<std::string>(const InputRecord&)> refuse;
  // When set, a call that carried everything out answers this count instead.
  std::optional<uint32_t> report_count;

  // All records of all calls, in order.
  std::vector<InputRecord> records() const;
};

// Refuses keyboard records of virtual key `vk` whose flags include `flags`.
std::function<std::optional<std::string>(const InputRecord&)> refuse_key(uint16_t vk, uint32_t flags,
                                                                          std::string cause);

}  // namespace tessarin::testing
