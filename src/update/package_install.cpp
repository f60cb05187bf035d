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
constexpr std::string_view dpkg_output_file = "dpkg-output.txt";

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

Result<std::string> installed_package_version(std::string_view package, sys::CommandRunner& runner) {
  const std::array<std::string, 3> args{"--show", "--showformat=${db:Status-Abbrev}${Version}",
                                        std::string(package)};
  Result<sys::CommandOutput> asked = runner.run(std::filesystem::path(dpkg_query_path), args);
  if (!asked) return fail(asked.error().context("asking dpkg-query for the installed version"));
  // "ii " and the version: only a package that is wholly installed has a version to compare with.
  std::string_view answer = asked->output;
  if (asked->exit_code != 0 || !answer.starts_with("ii ")) {
    return fail(ErrorKind::not_found, fmt::format("dpkg has no installed version of {}", package));
  }
  answer.remove_prefix(3);
  if (const auto epoch = answer.find(':'); epoch != std::string_view::npos) answer.remove_prefix(epoch + 1);
  if (const auto revision = answer.rfind('-'); revision != std::string_view::npos) {
    answer = answer.substr(0, revision);
  }
  return std::string(answer);
}

Result<void> install_debian_package(std::span<const std::uint8_t> package,
                                    const std::filesystem::path& folder, std::string_view arch,
                                    sys::CommandRunner& runner) {
  Result<sys::PrivateFile> file = sys::PrivateFile::write(folder, package_file, package);
  if (!file) return fail(file.error().context("keeping the package for dpkg"));
  if (auto checked = check_debian_package(file->path(), package_name, arch, runner); !checked) return checked;

  const std::array<std::string, 2> args{"-i", file->path().string()};
  BM_INFO(log_target, "installing the update with {} -i {}", dpkg_path, file->path().string());
  // Once begun, dpkg runs to its end whatever becomes of the helper (an install cut short leaves the package
  // half-installed and stops every later apt and dpkg run on the machine): a session of its own, and its
  // words in a file beside the package rather than in a pipe that would break with the helper.
  Result<sys::CommandOutput> ran =
      runner.run_to_end(std::filesystem::path(dpkg_path), args, folder / std::string(dpkg_output_file));
  if (!ran) return fail(ran.error().context("running dpkg"));
  if (ran->exit_code != 0) {
    return fail(ErrorKind::other, fmt::format("dpkg could not install the update (exit code {}): {}",
                                              ran->exit_code, output_tail(ran->output, dpkg_tail_bytes)));
  }
  return {};
}

}  // namespace brindlemoor::update
