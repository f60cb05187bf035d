#pragma once
// The tray program's command-line flags: whole arguments compared exactly, in any position.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemoor::shell {

inline constexpr std::string_view headless_flag = "--headless";
inline constexpr std::string_view turn_on_flag = "--turn-on";
inline constexpr std::string_view autostart_flag = "--autostart";
inline constexpr std::string_view help_flag = "--help";
inline constexpr std::string_view version_flag = "--version";

// True when one argument (the program's own path included) equals `flag` character for character. A
// prefix, a flag with a value attached or one in other letter case does not count.
bool has_arg(std::span<const std::string> args, std::string_view flag);

// What "--help" and "--version" print.
std::string help_text();
std::string version_text();

// What a restart starts the program with: its arguments (`args`, whose first is the program's path, which
// goes) less
// "--autostart", so that a restart the user asked for shows the popup.
std::vector<std::string> restart_arguments(std::span<const std::string> args);

}  // namespace brindlemoor::shell
