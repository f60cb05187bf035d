#pragma once
// Start at sign-in: on Linux an XDG autostart entry in the user's autostart folder (on Windows a scheduled
// task, app/windows/scheduled_task.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "sys/command.h"
#include "sys/user.h"

namespace brindlemoor::app {

inline constexpr std::string_view autostart_argument = "--autostart";

inline constexpr std::string_view autostart_file_name = "com.ostranderfields.brindlemoor.desktop";

// The desktop entry that starts `executable` with "--autostart".
std::string autostart_entry_text(const std::filesystem::path& executable);

// True when the entry exists in `folder` and has not been switched off by the desktop's start-up settings.
bool startup_task_exists(const std::filesystem::path& folder,
                         const std::optional<sys::FileUser>& user = std::nullopt);
// Writes or removes the entry; removing an entry that is not there succeeds.
Result<void> set_startup_task(bool enable, const std::filesystem::path& folder,
                              const std::filesystem::path& executable,
                              const std::optional<sys::FileUser>& user = std::nullopt);

// The same for the current user's autostart folder and this program (with that user's rights when root works
// for them).
bool startup_task_exists();
Result<void> set_startup_task(bool enable);

}  // namespace brindlemoor::app
