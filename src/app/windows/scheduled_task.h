#pragma once
// Start at sign-in on Windows: a Task Scheduler task, made from a definition document and changed through
// "schtasks". The logic is portable and works over a small host seam, so that it is tested on every platform.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/autostart.h"
#include "rt/error.h"
#include "sys/command.h"

namespace brindlemoor::app {

inline constexpr std::string_view task_name = "Brindlemoor";
inline constexpr std::string_view task_file_name = "brindlemoor-task.xml";

// "&", "<", ">" and the double quotation mark replaced by their entities, the ampersand first.
std::string xml_escape(std::string_view text);

// The task definition (schema 1.2) for `user` ("DOMAIN\name") starting `command` with "--autostart", as text.
std::string task_document(std::string_view user, std::string_view command);

// The byte-order mark U+FEFF and `text` in UTF-16 little-endian; ill-formed UTF-8 becomes U+FFFD.
std::vector<std::uint8_t> utf16le_with_bom(std::string_view text);

// "schtasks" arguments: the query as three arguments, create and delete as one parameter text each.
std::vector<std::string> schtasks_query_arguments();
std::string schtasks_create_parameters(std::string_view definition_path);
std::string schtasks_delete_parameters();

// What a finished elevated "schtasks" run means: its error, "schtasks failed with code {}", or success.
Result<void> schtasks_outcome(const Result<std::uint32_t>& run);

// The task exists when the query ran and ended with code 0.
bool scheduled_task_exists(sys::CommandRunner& runner, const std::filesystem::path& schtasks);

// What changing the task needs of Windows.
class TaskSchedulerHost {
 public:
  virtual ~TaskSchedulerHost() = default;
  virtual Result<std::string> executable_path() = 0;
  // An environment variable; none when missing or not valid Unicode.
  virtual std::optional<std::string> variable(std::string_view name) = 0;
  virtual std::filesystem::path temporary_folder() = 0;
  virtual Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
  virtual void remove_file(const std::filesystem::path& path) = 0;
  // Runs `file` elevated and hidden and waits for its exit code.
  virtual Result<std::uint32_t> run_elevated(std::string_view file, std::string_view parameters) = 0;
};

// Creates the task (through a definition file that is removed again) or deletes it.
Result<void> change_scheduled_task(bool enable, TaskSchedulerHost& host);

}  // namespace brindlemoor::app
