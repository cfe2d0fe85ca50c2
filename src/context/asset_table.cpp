#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tessarin {

namespace {

constexpr size_t kInputPiece = 4096;
constexpr size_t kOutputWindow = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const uint8_t> stream) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string plain;
  std::array<uint8_t, kOutputWindow> window;
  size_t consumed = 0;  // bytes of `stream` handed to the decoder so far
  const uint8_t* next_in = nullptr;
  size_t available_in = 0;
  for (;;) {
    if (available_in == 0 && consumed < stream.size()) {
      next_in = stream.data() + consumed;
      available_in = std::min(kInputPiece, stream.size() - consumed);
      consumed += available_in;
    }
    uint8_t* next_out = window.data();
    size_t available_out = window.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0 || consumed != stream.size()) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

EmbeddedAssets::EmbeddedAssets(std::span<const generated::AssetRow> rows) : rows_(rows) {
  index_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) index_.emplace(rows[i].key, i);
}

std::optional<std::string> EmbeddedAssets::lookup(std::string_view key) const {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  const std::string_view bytes = rows_[found->second].brotli;
  return brotli_decompress({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::vector<std::string> EmbeddedAssets::list() const {
  std::vector<std::string> keys;
  keys.reserve(rows_.size());
  for (const auto& row : rows_) keys.emplace_back(row.key);
  return keys;
}

const AssetProvider& embedded_assets() {
  static const EmbeddedAssets assets(generated::asset_rows());
  return assets;
}

}  // namespace tessarin
