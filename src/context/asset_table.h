// The asset provider over the embedded table: finds a row by its exact key and decompresses the
// row's Brotli stream on every request; nothing is cached, so the table stays the only copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/app_context.h"
#include "context/context_tables.h"

namespace tessarin {

// Decompresses one complete Brotli stream, fed in pieces of at most 4096 bytes through a
// 4096-byte output window. A corrupt or truncated stream, or bytes after its end, give none.
std::optional<std::string> brotli_decompress(std::span<const uint8_t> stream);

class EmbeddedAssets final : public AssetProvider {
 public:
  // `rows` must outlive the provider (the generated table lives in static storage).
  explicit EmbeddedAssets(std::span<const generated::AssetRow> rows);

  std::optional<std::string> lookup(std::string_view key) const override;
  std::vector<std::string> list() const override;  // table order

 private:
  std::span<const generated::AssetRow> rows_;
  std::unordered_map<std::string_view, size_t> index_;  // key -> row
};

// The provider over the table the build embedded; lives for the process.
const AssetProvider& embedded_assets();

}  // namespace tessarin
