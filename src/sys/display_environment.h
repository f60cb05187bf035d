#pragma once
// The wire form of variables an instance can pass over its socket to a start that waits for it. No process
// adopts a display, bus or runtime folder from it: the privileged helper never touches the desktop, and the
// tray program hands nothing over (its location's handover stays empty).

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

// The wire form: "NAME=VALUE" entries, each ended by a zero byte. Decoding drops anything malformed.
std::string encode_variables(const Variables& variables);
Variables decode_variables(std::string_view bytes);

}  // namespace brindlemoor::sys
