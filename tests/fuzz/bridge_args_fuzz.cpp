// The arguments of a page-bridge call as the shell reads them: the JSON text, then each long
// string after a NUL byte. Whatever the shape, reading them ends in the arguments or a refusal
// (a stack worn out by deep nesting ends the fuzzer), and the arguments are accepted exactly when
// they nest no deeper than the bound and their placeholders name each long string once.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "shell/bulk_args.h"

namespace {

using tessarin::Json;
using tessarin::shell::kBulkKey;
using tessarin::shell::kMaxArgsDepth;

bool is_placeholder(const Json& value) { return value.is_object() && value.size() == 1 && value.contains(kBulkKey); }

// What a walk of `args` finds, without recursion of its own: how deep arrays and objects nest
// (a placeholder counts as one level, its content none) and what the placeholders hold.
struct Shape {
  size_t depth = 0;
  std::vector<const Json*> placeholders;
};

Shape shape_of(const Json& args) {
  Shape shape;
  std::vector<std::pair<const Json*, size_t>> todo{{&args, 1}};
  while (!todo.empty()) {
    auto [value, level] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    if (level > shape.depth) shape.depth = level;
    if (is_placeholder(*value)) {
      shape.placeholders.push_back(&(*value)[kBulkKey]);
      continue;
    }
    for (const auto& item : *value) todo.emplace_back(&item, level + 1);
  }
  return shape;
}

// Whether the placeholders name each of `strings` long strings exactly once.
bool names_each_once(const std::vector<const Json*>& placeholders, size_t strings) {
  std::set<uint64_t> named;
  for (const Json* index : placeholders)
    if (!index->is_number_unsigned() || index->get<uint64_t>() >= strings || !named.insert(index->get<uint64_t>()).second)
      return false;
  return named.size() == strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t text_end = input.find('\0');
  Json args = Json::parse(input.substr(0, text_end), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  std::vector<std::string> bulk;
  for (size_t at = text_end; at != std::string_view::npos;) {
    const size_t next = input.find('\0', at + 1);
    bulk.emplace_back(input.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    at = next;
  }

  const Shape before = shape_of(args);
  const bool acceptable = before.depth <= kMaxArgsDepth && names_each_once(before.placeholders, bulk.size());
  const auto restored = tessarin::shell::restore_bulk(args, std::move(bulk));
  FUZZ_CHECK(restored.has_value() == acceptable);
  if (restored)
    FUZZ_CHECK(shape_of(args).placeholders.empty());
  else
    FUZZ_CHECK(!restored.error().empty());
  return 0;
}
