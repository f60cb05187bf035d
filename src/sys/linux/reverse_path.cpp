/*
 * Sets the kernel's all-interfaces IPv4 reverse-path filter to 2 while a ReversePathGuard lives,
 * then puts the old value back. loosen_reverse_path reads the current value through a descriptor
 * it keeps. It records that value in a JSON state file under "sysctl" before changing anything,
 * and only then writes 2. The guard's restore writes the old value through the same descriptor and
 * deletes the record. remove_stale_reverse_path restores from the record alone, for values that an
 * earlier run left loose.
 */
#include "sys/reverse_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "log/log.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace brindlemoor::sys {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::sys::linux::reverse_path";
constexpr std::string_view all_rp_filter = "ipv4/conf/all/rp_filter";
constexpr std::string_view loose = "2";

// procfs ends values with a newline, so "1\n" becomes "1" and can be compared with loose.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// pread and pwrite at offset 0 let the one kept descriptor be read and later written without
// seeking.
Result<std::string> read_setting(int fd) {
  char buffer[32];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n < 0) return fail(Error::last_os());
  return trimmed(std::string(buffer, static_cast<std::size_t>(n)));
}

Result<void> write_setting(int fd, std::string_view value) {
  // A write shorter than the value counts as a failure.
  if (::pwrite(fd, value.data(), value.size(), 0) != static_cast<ssize_t>(value.size())) {
    return fail(Error::last_os());
  }
  return {};
}

// A setting name the record may hold: a reverse-path filter under ipv4/conf, nothing that leaves that folder.
bool is_rp_filter_key(std::string_view key) {
  constexpr std::string_view head = "ipv4/conf/", tail = "/rp_filter";
  // "ipv4/conf/eth0/rp_filter" passes with name "eth0". "ipv4/conf//rp_filter" is exactly 20
  // characters, head plus tail, and fails the size check.
  if (!key.starts_with(head) || !key.ends_with(tail) || key.size() <= head.size() + tail.size()) return false;
  const std::string_view name = key.substr(head.size(), key.size() - head.size() - tail.size());
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// Accepts one to three decimal digits, so only a small number is ever written back.
bool is_setting_value(std::string_view value) {
  return !value.empty() && value.size() <= 3 &&
         value.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// The descriptor stays open on the setting until restore. old_value is written back through it,
// and record is deleted after a successful write.
struct ReversePathGuard::State {
  Fd fd;
  std::string old_value;
  std::filesystem::path record;
};

// A guard without state restores nothing; it is returned when the setting was already loose.
ReversePathGuard::ReversePathGuard() = default;
ReversePathGuard::ReversePathGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReversePathGuard::ReversePathGuard(ReversePathGuard&&) noexcept = default;
// The setting this guard held is put back before the other guard's state is taken over.
ReversePathGuard& ReversePathGuard::operator=(ReversePathGuard&& other) noexcept {
  if (this != &other) {
    restore();
    state_ = std::move(other.state_);
  }
  return *this;
}
ReversePathGuard::~ReversePathGuard() {
  restore();
}

void ReversePathGuard::restore() {
  if (!state_) return;
  // Moving the state out first means restore acts at most once, whether called directly or from
  // the destructor.
  const std::unique_ptr<State> state = std::move(state_);
  if (Result<void> written = write_setting(state->fd.get(), state->old_value); !written) {
    // The record stays, so that the next start tries again.
    BM_WARN(log_target, "couldn't restore reverse-path filtering: {}", written.error().message());
    return;
  }
  std::error_code ec;
  std::filesystem::remove(state->record, ec);
}

Result<ReversePathGuard> loosen_reverse_path(const SystemPaths& paths) {
  const auto context = [](Error e) { return fail(e.context("loosening reverse-path filtering")); };
  const std::filesystem::path setting = paths.proc_sys_net / all_rp_filter;
  auto state = std::make_unique<ReversePathGuard::State>();
  state->fd.reset(::open(setting.c_str(), O_RDWR | O_CLOEXEC));
  if (!state->fd.valid()) return context(Error::last_os());
  Result<std::string> old = read_setting(state->fd.get());
  if (!old) return context(old.error());
  // Nothing changes and no record is written, so there is nothing to undo.
  if (*old == loose) return ReversePathGuard();
  state->old_value = *old;
  state->record = paths.state_record;

  // The record comes first: a crash right after the change must still find the old value.
  nlohmann::json record = nlohmann::json::object();
  // Unparsable or non-object text becomes an empty object, because parsing without exceptions
  // yields a non-object value on bad input.
  if (Result<std::optional<std::string>> existing = read_file(paths.state_record); existing && *existing) {
    record = nlohmann::json::parse(**existing, nullptr, false);
    if (!record.is_object()) record = nlohmann::json::object();
  }
  // "sysctl" is forced to be an object, whatever an older record held there.
  nlohmann::json& settings = record["sysctl"];
  if (!settings.is_object()) settings = nlohmann::json::object();
  // A value recorded by a run that never put it back is the true old one.
  if (!settings.contains(all_rp_filter)) settings[std::string(all_rp_filter)] = *old;
  std::error_code ec;
  // The record's folder may not exist yet on a first run.
  std::filesystem::create_directories(paths.state_record.parent_path(), ec);
  if (ec) return context(Error::from(ec));
  if (Result<void> saved = replace_file(paths.state_record, record.dump()); !saved)
    return context(saved.error());

  if (Result<void> written = write_setting(state->fd.get(), loose); !written) {
    // Nothing was changed, so the record just written is dropped.
    std::filesystem::remove(paths.state_record, ec);
    return context(written.error());
  }
  return ReversePathGuard(std::move(state));
}

// Only entries whose key names a reverse-path filter and whose value is a short number are
// written, so the record cannot reach other settings.
void remove_stale_reverse_path(const SystemPaths& paths) {
  Result<std::optional<std::string>> text = read_file(paths.state_record);
  if (!text || !*text) return;
  const nlohmann::json record = nlohmann::json::parse(**text, nullptr, false);
  // restored notes that any value was written back. complete turns false on a failure other than
  // not_found, and then the record is kept for a later attempt.
  bool restored = false, complete = true;
  if (record.is_object() && record.contains("sysctl") && record["sysctl"].is_object()) {
    for (const auto& [key, value] : record["sysctl"].items()) {
      if (!is_rp_filter_key(key) || !value.is_string() || !is_setting_value(value.get<std::string>()))
        continue;
      const std::filesystem::path setting = paths.proc_sys_net / key;
      const Fd fd(::open(setting.c_str(), O_WRONLY | O_CLOEXEC));
      Result<void> written =
          fd.valid() ? write_setting(fd.get(), value.get<std::string>()) : fail(Error::last_os());
      if (!written) {
        // An interface that is gone has nothing to put back.
        if (written.error().kind() == ErrorKind::not_found) continue;
        BM_WARN(log_target, "couldn't restore reverse-path filtering: {}", written.error().message());
        complete = false;
        continue;
      }
      restored = true;
    }
  }
  // A record is removed once every entry was handled, even when none was usable.
  if (!complete) return;
  std::error_code ec;
  std::filesystem::remove(paths.state_record, ec);
  if (restored) BM_INFO(log_target, "restored reverse-path filtering left loose by an earlier run");
}

}  // namespace brindlemoor::sys
