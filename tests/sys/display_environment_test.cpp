// The display environment an elevated copy takes from the instance it replaces.

#include "sys/display_environment.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "support/temp_folder.h"

namespace brindlemoor::sys {
namespace {

using testing::TempFolder;

constexpr std::uint32_t nobody_uid = 65534;

// A listening Unix socket at `path`, left in place.
void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

void own(const std::filesystem::path& path, std::uint32_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

TEST(DisplayEnvironment, TheWireFormKeepsOnlyDisplayVariablesWithPlainValues) {
  const Variables sent{{"DISPLAY", ":0"},
                       {"LD_PRELOAD", "/tmp/evil.so"},
                       {"XAUTHORITY", "/a\nb"},
                       {"WAYLAND_DISPLAY", "wayland-0"}};
  EXPECT_EQ(decode_variables(encode_variables(sent)),
            (Variables{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}));
  using namespace std::string_view_literals;
  EXPECT_EQ(decode_variables("DISPLAY=:1\0DISPLAY=:2\0PATH=/x\0noequals\0XAUTHORITY=/cut"sv),
            (Variables{{"DISPLAY", ":1"}}))
      << "the first of a name wins; unknown names, malformed and unfinished entries are dropped";
}

TEST(DisplayEnvironment, AnElevatedCopyTakesOnlyWhatLeadsToItsUsersOwnDesktop) {
  TempFolder folder;
  const auto runtime = folder / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  own(runtime, nobody_uid);
  const auto cookie = folder / "Xauthority";
  testing::write_text(cookie, "cookie");
  own(cookie, nobody_uid);
  make_socket(runtime / "wayland-0");
  own(runtime / "wayland-0", nobody_uid);
  make_socket(runtime / "bus");
  own(runtime / "bus", nobody_uid);
  const auto foreign = folder / "root-cookie";  // root's own
  testing::write_text(foreign, "cookie");
  std::filesystem::create_symlink(cookie, folder / "link");
  own(folder / "link", nobody_uid);

  const Variables full{{"DISPLAY", ":0"},
                       {"XAUTHORITY", cookie.string()},
                       {"WAYLAND_DISPLAY", "wayland-0"},
                       {"XDG_RUNTIME_DIR", runtime.string()},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string()}};
  const auto accepted = accepted_display_environment(HandedEnvironment{nobody_uid, full}, nobody_uid);
  EXPECT_EQ(std::map(accepted.begin(), accepted.end()), std::map(full.begin(), full.end()));
  EXPECT_TRUE(accepted_display_environment(HandedEnvironment{0, full}, nobody_uid).empty())
      << "an instance of another user hands over nothing";

  struct Case {
    const char* name;
    std::string value;
  };
  const Case refused[] = {
      {"DISPLAY", "remote.example:0"},
      {"DISPLAY", ":0; rm"},
      {"XAUTHORITY", foreign.string()},
      {"XAUTHORITY", (folder / "link").string()},
      {"XAUTHORITY", "relative/cookie"},
      {"WAYLAND_DISPLAY", "../runtime/wayland-0"},
      {"WAYLAND_DISPLAY", "wayland-9"},
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=example,port=1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string() + ",guid=1"},
      {"XDG_RUNTIME_DIR", folder.path().string()},  // root's folder
  };
  for (const Case& c : refused) {
    Variables one{{"XDG_RUNTIME_DIR", runtime.string()}};
    if (std::string_view(c.name) == "XDG_RUNTIME_DIR") one.clear();
    one.emplace_back(c.name, c.value);
    const auto taken = accepted_display_environment(HandedEnvironment{nobody_uid, one}, nobody_uid);
    for (const auto& [name, value] : taken) EXPECT_NE(name, c.name) << c.value;
  }

  std::filesystem::permissions(runtime,
                               std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(accepted_display_environment(
                  HandedEnvironment{nobody_uid, {{"XDG_RUNTIME_DIR", runtime.string()}}}, nobody_uid)
                  .empty())
      << "a runtime folder that others can enter is not the user's alone";
}

TEST(DisplayEnvironment, AnInstanceNamesItsCookieFileWhenTheSessionLeavesItToTheHome) {
  TempFolder home;
  testing::write_text(home / ".Xauthority", "cookie");
  std::map<std::string, std::string, std::less<>> env{{"DISPLAY", ":3"}, {"HOME", home.path().string()}};
  const UserContext user{[&](std::string_view name) -> std::optional<std::string> {
                           auto found = env.find(name);
                           return found == env.end() ? std::nullopt : std::optional(found->second);
                         },
                         std::nullopt, std::nullopt};
  EXPECT_EQ(display_environment(user),
            (Variables{{"DISPLAY", ":3"}, {"XAUTHORITY", (home / ".Xauthority").string()}}));
  env["XAUTHORITY"] = "/run/user/1000/xauth";
  EXPECT_EQ(display_environment(user),
            (Variables{{"DISPLAY", ":3"}, {"XAUTHORITY", "/run/user/1000/xauth"}}));
}

}  // namespace
}  // namespace brindlemoor::sys
