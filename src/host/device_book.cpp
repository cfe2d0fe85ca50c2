/*
 * Keeps two lists in the settings store as JSON text: the saved device book and the newest-first
 * recent connections. parse_list runs the strict JSON parser, wraps each element in an Element
 * that reads fields by name or by position, and hands it to a reader lambda for that list; the
 * *_to_json functions write the same fields back in order. Each command loads a whole list through
 * read_stored, changes it in memory and writes it all back with config_store::set_string. A stored
 * list that cannot be read is copied to its ".bak" key before anything replaces it.
 */
#include "host/device_book.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "context/config_store.h"
#include "log/logger.h"

namespace tessarin {
namespace {

constexpr const char* kDevicesKey = "devices";
constexpr const char* kRecentKey = "recentConnections";

// One list element's fields, by name when it is an object and by position when it is an array
// of exactly `arity` values.
class Element {
 public:
  // Objects are accepted as they are, and missing members surface later in field. Arrays must hold
  // exactly `arity` values so that field can index positions up to arity-1 unchecked. For a
  // device, ["A1", null, "", 5] opens, while a three-value array fails with "element 0: expected
  // an array of 4 values, found 3".
  static Result<Element> open(const Json& value, size_t index, size_t arity) {
    if (value.is_object()) return Element(value, index);
    if (value.is_array()) {
      if (value.size() != arity)
        return fail(fmt::format("element {}: expected an array of {} values, found {}", index, arity, value.size()));
      return Element(value, index);
    }
    return fail(fmt::format("element {}: expected an object or an array, found {}", index, value.type_name()));
  }

  Result<std::string> string(size_t pos, const char* name) const {
    auto v = field(pos, name, false);
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) return wrong_type(name, "a string", **v);
    return (*v)->get<std::string>();
  }

  // Absent (objects only) and null both mean none.
  Result<std::optional<std::string>> optional_string(size_t pos, const char* name) const {
    auto v = field(pos, name, true);
    if (!v) return fail(v.error());
    // In an array the slot always exists, so null is its only way to say none; in an object, null
    // or absence both do.
    if (!*v || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return wrong_type(name, "a string or null", **v);
    return std::optional<std::string>{(*v)->get<std::string>()};
  }

  Result<uint64_t> millis(size_t pos, const char* name) const {
    auto v = field(pos, name, false);
    if (!v) return fail(v.error());
    // The parser keeps every non-negative integer literal that fits 64 bits as unsigned;
    // fractions, exponents and negative numbers are other kinds.
    if (!(*v)->is_number_unsigned()) return wrong_type(name, "a non-negative integer", **v);
    return (*v)->get<uint64_t>();
  }

 private:
  Element(const Json& value, size_t index) : value_(value), index_(index) {}

  Result<const Json*> field(size_t pos, const char* name, bool optional) const {
    if (value_.is_array()) return &value_[pos];
    auto it = value_.find(name);
    if (it != value_.end()) return &*it;
    if (optional) return nullptr;
    return fail(fmt::format("element {}: missing member \"{}\"", index_, name));
  }

  std::unexpected<std::string> wrong_type(const char* name, const char* expected, const Json& found) const {
    // A negative integer is the one integer kind not held as unsigned, so it gets its own wording.
    // For -5 the message ends "found a negative number", while 1.5 is reported by its type name.
    return fail(fmt::format("element {}: \"{}\" must be {}, found {}", index_, name, expected,
                            found.is_number_integer() && !found.is_number_unsigned() ? "a negative number"
                                                                                      : found.type_name()));
  }

  // This is a reference into the parsed root, so an Element is valid only while that Json lives;
  // parse_list keeps the root alive through its whole loop.
  const Json& value_;
  size_t index_;
};

// `fields` are the member names of one element; members of other names are ignored, also when
// given twice.
template <class T, class ReadOne>
Result<std::vector<T>> parse_list(std::string_view text, size_t arity, std::initializer_list<std::string_view> fields,
                                  ReadOne read_one) {
  auto root = parse_json_strict(text, [&](size_t depth, std::string_view name) {
    return depth == 1 && std::find(fields.begin(), fields.end(), name) != fields.end();
  });
  if (!root) return fail(root.error());
  if (!root->is_array()) return fail(fmt::format("expected an array, found {}", root->type_name()));
  std::vector<T> out;
  out.reserve(root->size());
  for (size_t i = 0; i < root->size(); ++i) {
    // The first bad element fails the whole parse, so one malformed entry makes the entire list
    // unreadable rather than being skipped.
    auto element = Element::open((*root)[i], i, arity);
    if (!element) return fail(element.error());
    auto item = read_one(*element);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// What the store holds under a list's key: its text, or for a value of another JSON type (only
// a hand-edited file has those) that value's JSON text, which is what a backup keeps.
struct Stored {
  std::string text;
  // This is false when the stored value was not a JSON string. The readers then refuse it with
  // kNotText without parsing, but `text` still holds its dump for the backup.
  bool is_string = true;
};

// Nothing when the store cannot be opened (already logged) or the key is missing.
std::optional<Stored> read_stored(App& app, const char* key) {
  auto store = config_store::open(app);
  if (!store) return std::nullopt;
  auto value = (*store)->get(key);
  if (!value) return std::nullopt;
  if (value->is_string()) return Stored{value->get<std::string>(), true};
  return Stored{value->dump(), false};
}

constexpr const char* kNotText = "the stored value is not JSON text (a string)";

Result<std::vector<Device>> read_devices(const Stored& stored) {
  if (!stored.is_string) return fail(kNotText);
  return parse_devices(stored.text);
}

Result<std::vector<RecentConnection>> read_recent(const Stored& stored) {
  // The prefix is added here because load_recent_connections passes this error on unchanged as its
  // own result.
  if (!stored.is_string) return fail(fmt::format("最近连接数据解析失败：{}", kNotText));
  auto list = parse_recent_connections(stored.text);
  if (!list) return fail(fmt::format("最近连接数据解析失败：{}", list.error()));
  return list;
}

// Re-parsing the written text gives the pages exactly what would be stored, including any invalid
// UTF-8 that the writer replaced.
Json answer(const std::string& compact) { return Json::parse(compact); }

}  // namespace

Result<std::vector<Device>> parse_devices(std::string_view text) {
  // Positions 0 to 3 follow the member order devices_to_json writes. Only alias may be null or, in
  // an object, absent.
  return parse_list<Device>(text, 4, {"code", "alias", "note", "lastConnectedAt"}, [](const Element& e) -> Result<Device> {
    auto code = e.string(0, "code");
    if (!code) return fail(code.error());
    auto alias = e.optional_string(1, "alias");
    if (!alias) return fail(alias.error());
    auto note = e.string(2, "note");
    if (!note) return fail(note.error());
    auto at = e.millis(3, "lastConnectedAt");
    if (!at) return fail(at.error());
    return Device{std::move(*code), std::move(*alias), std::move(*note), *at};
  });
}

Result<std::vector<RecentConnection>> parse_recent_connections(std::string_view text) {
  return parse_list<RecentConnection>(text, 3, {"code", "name", "lastConnected"}, [](const Element& e) -> Result<RecentConnection> {
    auto code = e.string(0, "code");
    if (!code) return fail(code.error());
    auto name = e.optional_string(1, "name");
    if (!name) return fail(name.error());
    auto at = e.millis(2, "lastConnected");
    if (!at) return fail(at.error());
    return RecentConnection{std::move(*code), std::move(*name), *at};
  });
}

std::string devices_to_json(const std::vector<Device>& devices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Device& d : devices) {
    nlohmann::ordered_json o;
    o["code"] = d.code;
    o["alias"] = d.alias ? nlohmann::ordered_json(*d.alias) : nlohmann::ordered_json();
    o["note"] = d.note;
    o["lastConnectedAt"] = d.last_connected_at;
    out.push_back(std::move(o));
  }
  // This produces compact output. The replace handler turns invalid UTF-8 inside a string into
  // U+FFFD instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string recent_connections_to_json(const std::vector<RecentConnection>& recent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RecentConnection& r : recent) {
    nlohmann::ordered_json o;
    o["code"] = r.code;
    o["name"] = r.name ? nlohmann::ordered_json(*r.name) : nlohmann::ordered_json();
    o["lastConnected"] = r.last_connected;
    out.push_back(std::move(o));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<Device> load_devices(App& app) {
  auto stored = read_stored(app, kDevicesKey);
  if (!stored) return {};
  auto list = read_devices(*stored);
  if (list) return std::move(*list);
  logger::error("lib", fmt::format("设备列表解析失败，备份坏数据后返回空：{}", list.error()));
  // Each call that meets the bad value writes it to devices.bak again. A failed backup is only
  // logged, and the caller still gets an empty list. The bad value stays under "devices" until a
  // command writes the book.
  if (auto s = config_store::set_string(app, "devices.bak", stored->text); !s)
    logger::error("config_store", fmt::format("备份损坏的 devices 数据失败：{}", s.error()));
  return {};
}

Result<std::vector<RecentConnection>> load_recent_connections(App& app) {
  auto stored = read_stored(app, kRecentKey);
  // Only a missing store or key gives an empty list here. An unreadable value is an error, and
  // nothing is backed up on this path.
  if (!stored) return std::vector<RecentConnection>{};
  return read_recent(*stored);
}

Json get_devices(App& app) { return answer(devices_to_json(load_devices(app))); }

Status save_device(App& app, const std::string& code, const std::optional<std::string>& alias,
                   const std::string& note, uint64_t now) {
  std::vector<Device> devices = load_devices(app);
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.code == code; });
  // An existing code keeps its place and is updated in full, time included; only the first entry
  // with that code is touched. This path works even when the book is full.
  if (it != devices.end()) {
    it->alias = alias;
    it->note = note;
    it->last_connected_at = now;
  } else {
    // Only a new code counts against DEVICE_LIMIT. At the limit the command fails and nothing is
    // written.
    if (devices.size() >= DEVICE_LIMIT) return fail(fmt::format("设备列表已满（{} 条），请先删除一些再添加", DEVICE_LIMIT));
    devices.push_back(Device{code, alias, note, now});
  }
  return config_store::set_string(app, kDevicesKey, devices_to_json(devices));
}

Status delete_device(App& app, const std::string& code) {
  std::vector<Device> devices = load_devices(app);
  // Every entry with the code is removed, and the list is written back even when none matched.
  std::erase_if(devices, [&](const Device& d) { return d.code == code; });
  return config_store::set_string(app, kDevicesKey, devices_to_json(devices));
}

Status rename_device(App& app, const std::string& code, const std::optional<std::string>& new_alias) {
  std::vector<Device> devices = load_devices(app);
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.code == code; });
  if (it == devices.end()) return fail(fmt::format("未找到设备 {}，无法重命名", code));
  // Only the alias changes, so last_connected_at keeps the time of the last save.
  it->alias = new_alias;
  return config_store::set_string(app, kDevicesKey, devices_to_json(devices));
}

Json get_recent_connections(App& app) {
  auto list = load_recent_connections(app);
  if (list) return answer(recent_connections_to_json(*list));
  logger::error("lib", fmt::format("读取最近连接失败：{}", list.error()));
  return Json::array();
}

Status add_recent_connection(App& app, const std::string& code, const std::optional<std::string>& name,
                             uint64_t now) {
  std::vector<RecentConnection> recent;
  if (auto stored = read_stored(app, kRecentKey)) {
    auto list = read_recent(*stored);
    if (list) {
      recent = std::move(*list);
    } else {
      // An unreadable history must not block it forever: keep the text aside, start a new list.
      logger::error("lib", fmt::format("最近连接历史解析失败，备份坏数据后重新开始：{}", list.error()));
      if (auto s = config_store::set_string(app, "recentConnections.bak", stored->text); !s) {
        logger::error("config_store", fmt::format("备份损坏的 recentConnections 数据失败：{}", s.error()));
        // If the backup cannot be written, the command stops before overwriting, so the unreadable
        // history stays in the store.
        return s;
      }
    }
  }
  // Dropping the code before inserting at the front moves a repeated target to the top instead of
  // listing it twice: [B, A, C] plus A gives [A, B, C].
  std::erase_if(recent, [&](const RecentConnection& r) { return r.code == code; });
  recent.insert(recent.begin(), RecentConnection{code, name, now});
  // Trimming after the insert drops the oldest entries. With a limit of 3, [A, B, C] plus D gives
  // [D, A, B].
  if (recent.size() > RECENT_LIMIT) recent.resize(RECENT_LIMIT);
  return config_store::set_string(app, kRecentKey, recent_connections_to_json(recent));
}

}  // namespace tessarin
