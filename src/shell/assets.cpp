/*
 * Serves the embedded page files. find binary-searches the path-sorted table. serve decompresses
 * the match with brotli_decompress into a buffer of the recorded original size and pairs it with
 * content_type_for's answer for the same path. Nothing is cached, so every request decompresses
 * again; a missing path yields an empty optional and a bad entry an error.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brindlemoor::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder, not the file: "/v1.2/readme" has no extension
  // and gets "application/octet-stream".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The extension keeps its dot and is compared exactly, so "/a/index.js" gives "text/javascript"
  // while "/a/INDEX.JS" falls through to the default.
  const std::string_view extension = path.substr(dot);
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

const EmbeddedFile* AssetSet::find(std::string_view path) const {
  // Correct only while files_ is sorted by path in byte order; each entry is projected to its path
  // for the comparison.
  auto it = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
  // lower_bound yields the first path not below the one asked for, so an exact comparison is still
  // needed to tell a hit from a neighbour.
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::optional<ServedFile>> AssetSet::serve(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (!file) return std::optional<ServedFile>();
  auto body = brotli_decompress({file->data, file->size}, file->original_size);
  if (!body) return fail(body.error());
  return std::optional<ServedFile>(ServedFile{std::move(*body), content_type_for(path)});
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size) {
  // The buffer is sized to the recorded original size, and `written` starts at that capacity; on
  // return the decoder sets it to the bytes actually produced.
  std::vector<std::uint8_t> out(size);
  std::size_t written = size;
  // One spare byte would show data longer than recorded; the decoder reports that as an error anyway.
  if (BrotliDecoderDecompress(data.size(), data.data(), &written, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      written != size) {
    return fail(ErrorKind::invalid_input, "an embedded file does not decompress");
  }
  return out;
}

}  // namespace brindlemoor::shell
