#include "base/json_reader.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tessarin {
namespace {

struct DuplicateMember {
  std::string name;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest reads well.
std::string describe(const Json::exception& e) {
  std::string_view what = e.what();
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const UniqueMember& unique) {
  // The member names seen so far in each object that is still open.
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key: {
        // The parser counts a member one level deeper than the object holding it.
        const auto object_depth = static_cast<size_t>(depth - 1);
        const std::string& name = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(name).second && (!unique || unique(object_depth, name)))
          throw DuplicateMember{name};
        break;
      }
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text, watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateMember& d) {
    return fail(fmt::format("duplicate member \"{}\"", d.name));
  } catch (const Json::exception& e) {
    return fail(describe(e));
  }
}

}  // namespace tessarin
