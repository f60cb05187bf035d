#include "update/package_install.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "log/log.h"
#include "sys/private_file.h"
#include "sys/utf8.h"
#include "update/artifact.h"

namespace brindlemoor::update {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::update";
constexpr std::string_view package_file = "update.deb";

}  // namespace

std::string output_tail(std::string_view output, std::size_t limit) {
  std::string_view rest = sys::utf8::trim(output);
  if (rest.size() > limit) {
    rest.remove_prefix(rest.size() - limit);
    // Start on a whole character.
    while (!rest.empty() && (static_cast<unsigned char>(rest.front()) & 0xC0) == 0x80) rest.remove_prefix(1);
  }
  std::string text;
  for (char c : sys::utf8::decode_lossy(rest)) {
    if (c == '\n') {
      text += " | ";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      text += ' ';
    } else {
      text += c;
    }
  }
  return text;
}

Result<void> install_debian_package(std::span<const std::uint8_t> package,
                                    const std::filesystem::path& folder, std::string_view arch,
                                    sys::CommandRunner& runner) {
  Result<sys::PrivateFile> file = sys::PrivateFile::write(folder, package_file, package);
  if (!file) return fail(file.error().context("keeping the package for dpkg"));
  if (auto checked = check_debian_package(file->path(), package_name, arch, runner); !checked) return checked;

  const std::array<std::string, 2> args{"-i", file->path().string()};
  BM_INFO(log_target, "installing the update with {} -i {}", dpkg_path, file->path().string());
  Result<sys::CommandOutput> ran = runner.run_with_errors(std::filesystem::path(dpkg_path), args);
  if (!ran) return fail(ran.error().context("running dpkg"));
  if (ran->exit_code != 0) {
    return fail(ErrorKind::other, fmt::format("dpkg could not install the update (exit code {}): {}",
                                              ran->exit_code, output_tail(ran->output, dpkg_tail_bytes)));
  }
  return {};
}

}  // namespace brindlemoor::update
