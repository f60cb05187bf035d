#pragma once
// The tray program's command-line flags: whole arguments compared exactly, in any position.

#include <optional>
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
// Started elevated by another instance: the tray program takes it and goes on as without it.
inline constexpr std::string_view elevated_flag = "--elevated";
// The exit code of a start with an argument the tray program does not know.
inline constexpr int usage_exit_code = 2;

// True when one argument (the program's own path included) equals `flag` character for character. A
// prefix, a flag with a value attached or one in other letter case does not count.
bool has_arg(std::span<const std::string> args, std::string_view flag);

// The first argument after the program's path that is none of the tray program's flags ("--help",
// "--version", "--headless", "--turn-on", "--autostart", "--elevated"), or none. A typo such as "--turnon"
// then ends the start with a message instead of starting the tray program as if nothing had been asked.
std::optional<std::string> unknown_argument(std::span<const std::string> args);
// What a start with that argument writes to standard error.
std::string unknown_argument_text(std::string_view argument);

// What "--help" and "--version" print.
std::string help_text();
std::string version_text();

// What a restart starts the program with: its arguments (`args`, whose first is the program's path, which
// goes) less
// "--autostart", so that a restart the user asked for shows the popup.
std::vector<std::string> restart_arguments(std::span<const std::string> args);

}  // namespace brindlemoor::shell
