#pragma once
// The display environment an elevated copy of the program needs to reach its user's desktop. The elevation
// launcher clears the environment, so the instance that the copy replaces hands its own over the instance
// socket; the copy takes only what leads to that user's own display, files and sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/user.h"

namespace brindlemoor::sys {

inline constexpr std::string_view display_variables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                         "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

using Variables = std::vector<std::pair<std::string, std::string>>;

// What an instance handed to a start that waited for it, and who the instance ran as.
struct HandedEnvironment {
  std::uint32_t sender_uid = 0;
  Variables variables;
};

// This process's display variables as an instance hands them on. Without XAUTHORITY the X libraries read
// the home folder's ".Xauthority", which is then named, since the elevated copy has another home.
Variables display_environment(const UserContext& user);

// The wire form: "NAME=VALUE" entries, each ended by a zero byte. Decoding drops anything malformed.
std::string encode_variables(const Variables& variables);
Variables decode_variables(std::string_view bytes);

// Of what was handed over, what a copy working for `user` may take: nothing unless the sender ran as that
// user; then only the display variables, a local X display (":N" or ":N.S"), and files, folders and sockets
// that belong to that user (the runtime folder private to them, the bus given as "unix:path=").
Variables accepted_display_environment(const HandedEnvironment& handed, std::uint32_t user);

// Run as root for a user who asked for elevation: sets the accepted variables this process lacks. Call it
// before any other thread reads the environment. Does nothing otherwise.
void adopt_display_environment(const std::optional<HandedEnvironment>& handed, const UserContext& user);

}  // namespace brindlemoor::sys
