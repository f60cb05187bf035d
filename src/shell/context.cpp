/*
 * Turns the embedded JSON configuration into an AppContext. parse_config reads top-level identity,
 * the package name, the updater settings under "plugins"."updater", every window under
 * "app"."windows" and the capabilities that become the permission table. build_context adds the
 * tray and window pictures found by name. Absent or null keys keep the struct defaults; the first
 * wrong type, missing identifier or bad window fails the whole parse.
 */
#include "shell/context.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace brindlemoor::shell {

namespace {

using nlohmann::json;

template <class T>
Result<void> read_optional(const json& object, const char* key, T& into) {
  auto it = object.find(key);
  // Absent and null both leave `into` with its default, so `"width": null` still gives 800.
  if (it == object.end() || it->is_null()) return {};
  try {
    // get<T> throws on a mismatch such as a string for a bool; the exception becomes an error
    // naming the key.
    into = it->get<T>();
  } catch (const json::exception&) {
    return fail(ErrorKind::invalid_input, fmt::format("the configuration's \"{}\" has the wrong type", key));
  }
  return {};
}

Result<WindowDefinition> parse_window(const json& object) {
  if (!object.is_object()) return fail(ErrorKind::invalid_input, "a window definition must be an object");
  WindowDefinition window;
  // Every read in the list runs before the loop starts, so all fields are assigned first and then
  // the first failure in list order is reported.
  for (Result<void> read : {
           read_optional(object, "label", window.label),
           read_optional(object, "url", window.url),
           read_optional(object, "title", window.title),
           read_optional(object, "width", window.width),
           read_optional(object, "height", window.height),
           read_optional(object, "resizable", window.resizable),
           read_optional(object, "decorations", window.decorations),
           read_optional(object, "transparent", window.transparent),
           read_optional(object, "alwaysOnTop", window.always_on_top),
           read_optional(object, "skipTaskbar", window.skip_taskbar),
           read_optional(object, "visible", window.visible),
           read_optional(object, "focus", window.focus),
       }) {
    if (!read) return fail(read.error());
  }
  return window;
}

}  // namespace

Result<AppConfig> parse_config(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing, which the
  // next test catches.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return fail(ErrorKind::invalid_input, "the configuration is not a JSON object");
  }
  AppConfig config;
  // value() returns a temporary; binding it to a const reference keeps it alive for the rest of
  // the function.
  const json& package = document.value("package", json::object());
  const json& app = document.value("app", json::object());
  const json& updater = document.value("plugins", json::object()).value("updater", json::object());
  for (Result<void> read : {
           read_optional(document, "productName", config.product_name),
           read_optional(document, "version", config.version),
           read_optional(document, "identifier", config.identifier),
           read_optional(package, "name", config.package_name),
           read_optional(updater, "endpoints", config.updater.endpoints),
           read_optional(updater, "pubkey", config.updater.pubkey),
           read_optional(updater, "requireSignedVersion", config.updater.require_signed_version),
       }) {
    if (!read) return fail(read.error());
  }
  // The only required field: an empty or absent identifier fails the parse, while an empty product
  // name or version is accepted.
  if (config.identifier.empty()) return fail(ErrorKind::invalid_input, "the configuration has no identifier");
  // Windows are kept in document order; the first one that is not an object or has a wrongly typed
  // field fails the whole configuration.
  for (const json& window : app.value("windows", json::array())) {
    auto parsed = parse_window(window);
    if (!parsed) return fail(parsed.error());
    config.windows.push_back(std::move(*parsed));
  }
  // An absent "capabilities" key gives an empty array, and the permission table is built from
  // that.
  auto permissions = PermissionTable::from_capabilities(document.value("capabilities", json::array()));
  if (!permissions) return fail(permissions.error());
  config.permissions = std::move(*permissions);
  return config;
}

std::span<const std::uint8_t> find_picture(std::span<const EmbeddedPicture> pictures, std::string_view name) {
  for (const EmbeddedPicture& picture : pictures) {
    // A linear scan returning the first exact name match; no match gives an empty span, which
    // callers treat as no picture.
    if (picture.name == name) return {picture.data, picture.size};
  }
  return {};
}

Result<AppContext> build_context(std::string_view config_text, AssetSet assets,
                                 std::span<const EmbeddedPicture> pictures) {
  auto config = parse_config(config_text);
  if (!config) return fail(config.error());
  // The order is on-picture, then off-picture; either may be empty when the build lacks that file.
  TrayPictures tray{find_picture(pictures, "tray-on.png"), find_picture(pictures, "tray-off.png")};
  // The asset set is a span, so only the view into the embedded table is copied.
  return AppContext{std::move(*config), assets, tray, find_picture(pictures, "32x32.png")};
}

}  // namespace brindlemoor::shell
