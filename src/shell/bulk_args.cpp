/*
 * Puts long strings, sent apart from the JSON arguments, back in place. Each object whose only
 * member is kBulkKey with index n is replaced by bulk[n]. Restorer walks arrays and objects depth
 * first and fails at kMaxArgsDepth. restore_bulk then requires every string to be used exactly
 * once.
 */
#include "shell/bulk_args.h"

#include <fmt/format.h>

namespace tessarin::shell {
namespace {

struct Restorer {
  std::vector<std::string>& bulk;
  std::vector<bool> placed;
  size_t count = 0;

  // `depth`: the arrays and objects `value` sits in.
  Status walk(Json& value, size_t depth) {
    if (!value.is_structured()) return {};
    if (depth == kMaxArgsDepth) return fail(fmt::format("the arguments nest deeper than {} levels", kMaxArgsDepth));
    if (value.is_array()) {
      for (auto& item : value)
        if (auto ok = walk(item, depth + 1); !ok) return ok;
    } else {
      auto key = value.find(kBulkKey);
      // An object holding kBulkKey together with other members is walked as an ordinary object.
      if (key != value.end() && value.size() == 1) return place(value, *key);
      for (auto& [name, item] : value.items())
        if (auto ok = walk(item, depth + 1); !ok) return ok;
    }
    return {};
  }

  Status place(Json& value, const Json& index) {
    // A negative, fractional or non-number index, or one at or past bulk.size(), fails.
    if (!index.is_number_unsigned() || index.get<uint64_t>() >= bulk.size())
      return fail(fmt::format("a long string of the arguments is missing ({})", index.dump()));
    auto n = index.get<size_t>();
    if (placed[n]) return fail(fmt::format("long string {} of the arguments is named twice", n));
    placed[n] = true;
    ++count;
    value = std::move(bulk[n]);
    return {};
  }
};

}  // namespace

Status restore_bulk(Json& args, std::vector<std::string>&& bulk) {
  Restorer restorer{bulk, std::vector<bool>(bulk.size(), false)};
  if (auto ok = restorer.walk(args, 0); !ok) return ok;
  // For example, with three strings of which two were placed, this reports "1 long strings … named
  // nowhere".
  if (restorer.count != bulk.size())
    return fail(fmt::format("{} long strings of the arguments are named nowhere", bulk.size() - restorer.count));
  return {};
}

}  // namespace tessarin::shell
