#pragma once
// What the build puts into the program: the page's files (Brotli-compressed, sorted by path), the pictures
// of the window and the tray, and the built-in configuration document. A generated source defines these.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brindlemoor::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-{hash}.js", ...
  const std::uint8_t* data;
  std::size_t size;
  std::size_t original_size;
};

struct EmbeddedPicture {
  std::string_view name;  // "tray-on.png", "32x32.png", ...
  const std::uint8_t* data;
  std::size_t size;
};

std::span<const EmbeddedFile> embedded_assets();
std::span<const EmbeddedPicture> embedded_pictures();
std::string_view embedded_config();

}  // namespace brindlemoor::shell
