/*
 * Reads a command's capture options from its argument JSON in two passes. A SAX walk with
 * DuplicateFinder refuses text that does not parse or that repeats a CaptureOptions key in the
 * last `options` object. A normal parse then hands `options` to from_value. An object sets fields
 * by name, an array sets them by position, and null or absence keeps the defaults; the first bad
 * field ends reading with its reason.
 */
#include "capture/capture_options.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>

namespace tessarin {
namespace {

// Order matters: index i is both the i-th array element and the i-th case of read_field, so [0,
// 1280] sets monitorIndex 0 and targetWidth 1280.
constexpr std::array<const char*, 6> kKeys{"monitorIndex", "targetWidth", "targetHeight", "fps", "quality", "bitrate"};

bool is_known_key(const std::string& key) {
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

// Walks the argument object's text and notes whether a key of CaptureOptions appears twice in
// the `options` object (the last `options`, as the parsed arguments keep the last).
class DuplicateFinder final : public nlohmann::json_sax<Json> {
 public:
  std::string duplicate;  // the key found twice in the last `options` object, or empty

  // depth_ is 1 for the top-level object's keys. Each `options` key there restarts the record, so
  // only the last one's repeats are reported, and any other top-level key stops the checking.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      in_options_ = k == "options";
      if (in_options_) {
        seen_.clear();
        duplicate.clear();
      }
    } else if (depth_ == 2 && in_options_ && options_is_object_ && is_known_key(k)) {
      // Only the first repeated key is kept. Unknown keys are not checked, and neither are keys of
      // values nested deeper than `options` itself.
      if (!seen_.insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // Returning false makes sax_parse report failure, which parse_capture_options turns into its
  // invalid-JSON error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open(bool object) {
    if (depth_ == 1 && in_options_) options_is_object_ = object;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && in_options_) options_is_object_ = false;
    return true;
  }
  bool value() { return true; }

  int depth_ = 0;
  bool in_options_ = false;
  bool options_is_object_ = false;
  std::set<std::string> seen_;
};

template <class T>
Result<T> read_integer(const Json& v, const char* key) {
  // Fractions, negatives, null, strings and numbers past the field's range are all refused.
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() == 0);
  if (!whole || v.get<uint64_t>() > std::numeric_limits<T>::max())
    return fail(fmt::format("{} 需要 0 到 {} 的整数", key, uint64_t{std::numeric_limits<T>::max()}));
  return static_cast<T>(v.get<uint64_t>());
}

Status read_field(CaptureOptions& o, size_t field, const Json& v) {
  const char* key = kKeys[field];
  // T is deduced from the field passed in, so each field gets its own type's range check.
  auto assign = [&]<class T>(T& out) -> Status {
    auto n = read_integer<T>(v, key);
    if (!n) return fail(n.error());
    out = *n;
    return {};
  };
  switch (field) {
    case 0: return assign(o.monitor_index);
    case 1: return assign(o.target_width);
    case 2: return assign(o.target_height);
    case 3: return assign(o.fps);
    case 4: return assign(o.quality);
    default: return assign(o.bitrate);
  }
}

Result<CaptureOptions> from_value(const Json& value) {
  CaptureOptions o;
  if (value.is_null()) return o;
  if (value.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) continue;
      if (auto s = read_field(o, i, *it); !s) return fail(s.error());
    }
    return o;
  }
  if (value.is_array()) {
    // More than six elements are refused. Fewer leave the later fields at their defaults, so [2]
    // only sets the monitor index.
    if (value.size() > kKeys.size()) return fail(fmt::format("数组最多 {} 个元素", kKeys.size()));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto s = read_field(o, i, value[i]); !s) return fail(s.error());
    return o;
  }
  return fail("需要对象、数组或 null");
}

}  // namespace

Result<CaptureOptions> parse_capture_options(std::string_view args_json) {
  DuplicateFinder finder;
  if (!Json::sax_parse(args_json, &finder)) return fail("参数不是有效的 JSON");
  if (!finder.duplicate.empty()) return fail(fmt::format("键 {} 重复", finder.duplicate));
  // The text was already validated above, so this non-throwing parse succeeds. A top level that is
  // not an object gives the defaults.
  const Json args = Json::parse(args_json, nullptr, false);
  if (!args.is_object()) return CaptureOptions{};
  auto it = args.find("options");
  return from_value(it == args.end() ? Json() : *it);
}

Result<CaptureOptions> read_capture_options(const ArgReader& args) {
  auto options = parse_capture_options(args.raw_args());
  if (!options) return fail(args.error("options", options.error()));
  return options;
}

}  // namespace tessarin
