/*
 * Each function reaches the shared settings store through open, which logs a failed open.
 * get_string turns any failure into an absent value, set_string passes the error on, and get_bool
 * reads a boolean from the stored string.
 */
#include "context/config_store.h"

#include <fmt/format.h>

#include "base/text_util.h"
#include "log/logger.h"

namespace tessarin::config_store {

Result<std::shared_ptr<Store>> open(App& app) {
  auto store = app.store(kStoreFile);
  if (!store) {
    logger::error("config_store", fmt::format("打开 store 文件 {} 失败：{}", kStoreFile, store.error()));
    return fail(store.error());
  }
  return store;
}

std::optional<std::string> get_string(App& app, const std::string& key) {
  const auto store = open(app);
  if (!store) return std::nullopt;
  const std::optional<Json> value = (*store)->get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Status set_string(App& app, const std::string& key, const std::string& value) {
  const auto store = open(app);
  if (!store) return fail(store.error());
  (*store)->set(key, Json(value));
  return {};
}

bool get_bool(App& app, const std::string& key) {
  const std::optional<std::string> value = get_string(app, key);
  if (!value) return true;
  // So "True" and "1" read as true, while "yes" or "0" read as false.
  const std::string normalized = text::ascii_lowercase(text::trim(*value));
  return normalized == "1" || normalized == "true";
}

}  // namespace tessarin::config_store
