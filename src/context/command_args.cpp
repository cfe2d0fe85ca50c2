#include "context/command_args.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace tessarin {

const Json* ArgReader::find(const char* key) const {
  if (!call_.args.is_object()) return nullptr;
  auto it = call_.args.find(key);
  if (it == call_.args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ArgReader::error(const char* key, std::string_view why) const {
  return fmt::format("命令 {} 的参数 {} 无效：{}", call_.name, key, why);
}

Result<std::string> ArgReader::string(const char* key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "缺少该参数"));
  if (!v->is_string()) return fail(error(key, "需要字符串"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return fail(error(key, "需要字符串"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> ArgReader::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "缺少该参数"));
  if (!v->is_boolean()) return fail(error(key, "需要布尔值"));
  return v->get<bool>();
}

Result<std::optional<bool>> ArgReader::optional_boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(error(key, "需要布尔值"));
  return std::optional<bool>{v->get<bool>()};
}

Result<std::vector<uint8_t>> ArgReader::bytes(const char* key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "缺少该参数"));
  if (v->is_string()) {
    // The compact form of large pieces: a JSON array spends about four characters and one
    // parsed value per byte, standard Base64 one and a third characters.
    auto decoded = base64::decode_strict(v->get_ref<const std::string&>());
    if (!decoded) return fail(error(key, fmt::format("Base64 无效：{}", decoded.error())));
    return std::move(*decoded);
  }
  if (!v->is_array()) return fail(error(key, "需要字节数组"));
  std::vector<uint8_t> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    // Integers only: 1.5 or "1" is not a byte, and neither is 256 or -1.
    if (!e.is_number_integer()) return fail(error(key, "需要 0 到 255 的整数"));
    const auto n = e.get<int64_t>();
    if (n < 0 || n > 255) return fail(error(key, "需要 0 到 255 的整数"));
    out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

Result<std::shared_ptr<Channel>> ArgReader::channel(const char* key) const {
  const Json* v = find(key);
  if (!v) return fail(error(key, "缺少该参数"));
  auto ch = app_.channel(call_.window, *v);
  if (!ch) return fail(error(key, "需要二进制通道"));
  return ch;
}

std::string ArgReader::raw_args() const {
  return call_.raw_args.empty() ? call_.args.dump() : call_.raw_args;
}

Json ArgReader::raw(const char* key) const {
  const Json* v = find(key);
  return v ? *v : Json();
}

}  // namespace tessarin
