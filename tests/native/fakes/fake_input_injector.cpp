/*
 * Keeps every send_input call whole, then carries out its records one by one until the refuse hook
 * gives a cause; records flattens the kept calls in order, and refuse_key builds such a hook for
 * one key.
 */
#include "fakes/fake_input_injector.h"

namespace tessarin::testing {

Result<uint32_t> FakeInputInjector::send_input(std::span<const InputRecord> records) {
  calls.emplace_back(records.begin(), records.end());
  uint32_t done = 0;
  for (const InputRecord& r : records) {
    if (refuse) {
      if (auto cause = refuse(r)) {
        // A refusal of the first record fails the whole call with the cause; a later one answers
        // how many went before, e.g. refusing the third of five answers 2.
        if (done == 0) return fail(*cause);
        return done;
      }
    }
    ++done;
  }
  return report_count.value_or(done);
}

std::vector<InputRecord> FakeInputInjector::records() const {
  std::vector<InputRecord> all;
  for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
  return all;
}

std::function<std::optional<std::string>(const InputRecord&)> refuse_key(uint16_t vk, uint32_t flags,
                                                                          std::string cause) {
  return [=](const InputRecord& r) -> std::optional<std::string> {
    const auto* k = std::get_if<KeyboardInput>(&r);
    // Every bit in `flags` must be set in the record, so flags 0 matches any record of that key.
    if (k && k->vk == vk && (k->flags & flags) == flags) return cause;
    return std::nullopt;
  };
}

}  // namespace tessarin::testing
