// The built-in configuration as the build embeds it: identity, the window "popup", the updater's settings,
// the permission table, and the page's files served back exactly as they were made.

#include "shell/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "app/status.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/permissions.h"
#include "shell/updater.h"
#include "update/fetch.h"

namespace brindlemoor::shell {
namespace {

// Reads the whole file as raw bytes. Binary mode stops newline translation and istreambuf_iterator
// keeps every byte, whitespace included. A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the context from the same embedded configuration, page files and pictures the program
// uses. The error message is read only when building failed, so a success never calls error().
AppContext context() {
  auto made = build_context(embedded_config(), AssetSet(embedded_assets()), embedded_pictures());
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  return *made;
}

// The version is checked against both a literal and app::program_version(), so the embedded
// configuration cannot drift from the built program. The updater ships with no endpoints yet still
// requires a signed version.
TEST(Context, IdentityWindowAndUpdater) {
  const AppContext c = context();
  EXPECT_EQ(c.config.product_name, "Brindlemoor");
  EXPECT_EQ(c.config.version, "1.2.0");
  EXPECT_EQ(c.config.version, app::program_version()) << "the configuration and the build agree";
  EXPECT_EQ(c.config.identifier, "com.ostranderfields.brindlemoor");
  EXPECT_EQ(c.config.package_name, "brindlemoor");
  // ASSERT rather than EXPECT, so windows[0] below is never read from an empty list.
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowDefinition& w = c.config.windows[0];
  EXPECT_EQ(w.label, "popup");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brindlemoor");
  EXPECT_EQ(w.width, 360);
  EXPECT_EQ(w.height, 533);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(c.config.updater.endpoints.empty());
  EXPECT_EQ(c.config.updater.pubkey, "");
  EXPECT_TRUE(c.config.updater.require_signed_version);
  EXPECT_FALSE(c.tray.on.empty());
  EXPECT_FALSE(c.tray.off.empty());
  EXPECT_FALSE(c.window_icon.empty());
}

// Each refused document has a different fault: text that is not JSON, a window width given as a
// string, and a capability whose windows field is a string. A window given as an empty object is
// accepted and gets the shell's defaults, label "main" and resizable, which differ from the
// embedded popup's values.
TEST(Context, BrokenDocumentsAreRefusedWithAReason) {
  EXPECT_FALSE(parse_config("not json"));
  EXPECT_FALSE(parse_config(R"({"identifier": "x", "app": {"windows": [{"width": "wide"}]}})"));
  EXPECT_FALSE(parse_config(R"({"identifier": "x", "capabilities": [{"windows": "popup"}]})"));
  auto minimal = parse_config(R"({"identifier": "x", "app": {"windows": [{}]}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->windows[0].label, "main") << "the shell's own values fill what is not given";
  EXPECT_TRUE(minimal->windows[0].resizable);
}

// serve returns a result holding an optional: the outer check means no error and the inner one
// means the file exists. Bodies must match the disk byte for byte, and the count check means
// nothing beyond the page directory's files is embedded.
TEST(Assets, EveryFileDecompressesToItsSourceWithItsType) {
  const AssetSet assets(embedded_assets());
  const std::filesystem::path page = BM_EMBED_PAGE;
  std::size_t sources = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(page)) {
    if (!entry.is_regular_file()) continue;
    ++sources;
    // Keys are the path below the page directory with forward slashes and a leading slash, so
    // page/assets/app.js becomes "/assets/app.js" on every platform.
    const std::string key = "/" + entry.path().lexically_relative(page).generic_string();
    auto served = assets.serve(key);
    ASSERT_TRUE(served) << key;
    ASSERT_TRUE(*served) << key << " is embedded";
    EXPECT_EQ((*served)->body, file_bytes(entry.path())) << key;
    EXPECT_NE((*served)->content_type, "application/octet-stream") << key;
  }
  EXPECT_EQ(assets.files().size(), sources);
  EXPECT_TRUE(std::ranges::is_sorted(assets.files(), {}, &EmbeddedFile::path));
  ASSERT_TRUE(assets.find("/index.html"));

  // An unknown path is a successful serve with an empty optional, not an error.
  auto missing = assets.serve("/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-1a2b3c4d.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-1a2b3c4d.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets/ostrander-fields-1a2b3c4d.png"), "image/png");
  // A dot in a directory name is not an extension, so a file without one falls back to the generic
  // type.
  EXPECT_EQ(content_type_for("/a.dir/file"), "application/octet-stream");

  // Each tray and window picture must equal its file on disk byte for byte.
  for (const char* name : {"tray-on.png", "tray-off.png", "32x32.png"}) {
    EXPECT_EQ(file_bytes(std::filesystem::path(BM_EMBED_PICTURES) / name),
              std::vector<std::uint8_t>(find_picture(embedded_pictures(), name).begin(),
                                        find_picture(embedded_pictures(), name).end()))
        << name;
  }
}

// Four bytes that are not a valid Brotli stream must give a failed result.
TEST(Assets, CorruptDataIsAnError) {
  const std::uint8_t junk[] = {0xff, 0xfe, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(junk, 10));
}

// The resolved table is sorted by command, and each entry holds exactly one grant, for windows
// named "popup" and local callers.
TEST(Permissions, TheResolvedTableOfThePopup) {
  const PermissionTable& table = context().config.permissions;
  EXPECT_TRUE(std::ranges::is_sorted(table.entries(), {}, &PermissionTable::Entry::command));
  for (const auto& entry : table.entries()) {
    ASSERT_EQ(entry.grants.size(), 1u) << entry.command;
    EXPECT_EQ(entry.grants[0].window_patterns, std::vector<std::string>{"popup"});
    EXPECT_TRUE(entry.grants[0].local);
  }

  const Caller popup{"popup", "popup", true};
  struct Case {
    const char* command;
    Caller caller;
    std::optional<std::string> refused;
  };
  // Plugin commands left out of the grants, such as set_size and exit, are refused while
  // made_up_command passes. The pattern must match the whole label, so "popups" is refused. A
  // caller whose last field is false is refused even for get_status.
  const Case cases[] = {
      {"plugin:event|listen", popup, std::nullopt},
      {"plugin:updater|check", popup, std::nullopt},
      {"plugin:process|restart", popup, std::nullopt},
      {"plugin:updater|download_and_install", popup,
       "Command plugin:updater|download_and_install not allowed by ACL"},
      {"plugin:window|set_size", popup, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:process|exit", popup, "Command plugin:process|exit not allowed by ACL"},
      {"get_status", popup, std::nullopt},
      {"fit_popup", popup, std::nullopt},
      {"hide_popup", popup, std::nullopt},
      {"made_up_command", popup, std::nullopt},  // not the table's business: "not found" comes later
      {"plugin:event|listen", {"main", "main", true}, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", {"popups", "popups", true}, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", {"popup", "popup", false}, "Command plugin:event|listen not allowed by ACL"},
      {"get_status", {"popup", "popup", false}, "Command get_status not allowed by ACL"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(table, c.command, c.caller), c.refused) << c.command;
}

// The table grants what the shell registers, no more and no less: a grant for a command nobody registered
// would let the page through to "not found", and a registered command without a grant could never be called.
TEST(Permissions, TheTableGrantsExactlyTheRegisteredShellCommands) {
  // Registers the same core and updater commands the shell would, then compares the registry's
  // names with the table's commands in both directions.
  const AppContext c = context();
  PluginRegistry registry;
  register_core_commands(registry,
                         IdentityAnswers{c.config.product_name, c.config.version, c.config.identifier},
                         [] { return Result<void>{}; });
  // join waits for any work the updater registration posted to the one-thread pool before the
  // names are read.
  asio::thread_pool pool(1);
  register_updater(registry, c.config.updater, c.config.version, "/nonexistent/brindlemoor",
                   update::curl_fetcher(), pool, {}, {});
  pool.join();

  std::set<std::string_view> granted;
  for (const auto& entry : c.config.permissions.entries()) granted.insert(entry.command);
  const std::vector<std::string_view> names = registry.names();
  const std::set<std::string_view> registered(names.begin(), names.end());
  for (std::string_view name : granted) {
    EXPECT_TRUE(registered.contains(name)) << name << " is granted but the shell has no such command";
  }
  for (std::string_view name : registered) {
    EXPECT_TRUE(granted.contains(name)) << name << " is registered but not granted to the page";
  }
  // Guards the two loops above, which would pass trivially if both sets were empty.
  EXPECT_FALSE(granted.empty());
}

// A match must cover the whole name: "*" matches any run including none, "?" exactly one
// character. For "p?p*p" on "popup": p, o for ?, p, u for *, then p. "p?p" fails on "pop-up"
// because "-up" is left over.
TEST(Permissions, GlobPatterns) {
  EXPECT_TRUE(glob_match("popup", "popup"));
  EXPECT_FALSE(glob_match("popup", "popup2"));
  EXPECT_TRUE(glob_match("pop*", "popup"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("p?p*p", "popup"));
  EXPECT_FALSE(glob_match("p?p", "pop-up"));
}

}  // namespace
}  // namespace brindlemoor::shell
