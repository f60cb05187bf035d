#pragma once
// The page's files as the window fetches them from the program's own origin: looked up by path in the
// embedded table, decompressed per request, sent with the content type of their extension.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "shell/embedded.h"

namespace brindlemoor::shell {

// "text/html", "text/javascript", "text/css", "image/png", ...; "application/octet-stream" for anything
// unknown.
std::string_view content_type_for(std::string_view path);

struct ServedFile {
  std::vector<std::uint8_t> body;
  std::string_view content_type;
};

class AssetSet {
 public:
  // `files` sorted by path.
  AssetSet() = default;
  // `files` sorted by path.
  explicit AssetSet(std::span<const EmbeddedFile> files) : files_(files) {}

  const EmbeddedFile* find(std::string_view path) const;
  // The file decompressed, or none for a path outside the set; an error when its data do not decompress to
  // the recorded size.
  Result<std::optional<ServedFile>> serve(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// Brotli-decompresses `data` into exactly `size` bytes.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size);

}  // namespace brindlemoor::shell
