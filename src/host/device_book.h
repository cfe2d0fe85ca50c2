// The device book (up to DEVICE_LIMIT named hosts, in the order they were first saved) and the
// recent connections (the RECENT_LIMIT newest viewer targets, newest first); both limits are in
// host/page_limits.h. Both lists live in the settings store as JSON text, one key each, and are
// loaded, changed and written back in full by every command. A stored list that cannot be read
// is set aside under "<key>.bak" before a new one replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/app.h"
#include "host/page_limits.h"

namespace tessarin {

struct Device {
  std::string code;
  std::optional<std::string> alias;
  std::string note;
  uint64_t last_connected_at = 0;  // Unix ms of the last save_device for this code
  bool operator==(const Device&) const = default;
};

struct RecentConnection {
  std::string code;
  std::optional<std::string> name;
  uint64_t last_connected = 0;  // Unix ms of the last add_recent_connection for this code
  bool operator==(const RecentConnection&) const = default;
};

// Reading accepts one JSON array whose elements are objects (members by name in any order,
// unknown ones ignored, none twice) or arrays of the fields in order; the error is the reader's
// description of the first violation.
Result<std::vector<Device>> parse_devices(std::string_view text);
Result<std::vector<RecentConnection>> parse_recent_connections(std::string_view text);
// Compact JSON with every member in field order (a missing alias or name is null).
std::string devices_to_json(const std::vector<Device>& devices);
std::string recent_connections_to_json(const std::vector<RecentConnection>& recent);

// The stored book; an unreadable one is logged, copied to "devices.bak" and read as empty.
std::vector<Device> load_devices(App& app);
// The stored recent list, or "最近连接数据解析失败：{}".
Result<std::vector<RecentConnection>> load_recent_connections(App& app);

// The commands; `now` is the current Unix time in milliseconds.
Json get_devices(App& app);
Status save_device(App& app, const std::string& code, const std::optional<std::string>& alias,
                   const std::string& note, uint64_t now);
Status delete_device(App& app, const std::string& code);
Status rename_device(App& app, const std::string& code, const std::optional<std::string>& new_alias);
Json get_recent_connections(App& app);
Status add_recent_connection(App& app, const std::string& code, const std::optional<std::string>& name,
                             uint64_t now);

}  // namespace tessarin
