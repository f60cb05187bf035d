#pragma once
// Installing a verified Debian package of the program with administrator rights, so that dpkg's record of the
// machine stays true: the bytes go into a new file of a folder only root can enter, dpkg-deb confirms that
// the file is this program's package for this machine, `dpkg -i` installs it, and the file goes again. Only
// the privileged helper calls this, and only with bytes whose signature it has checked itself.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "rt/error.h"
#include "sys/command.h"

namespace brindlemoor::update {

// Where the helper keeps a package while dpkg installs it.
inline constexpr std::string_view package_folder = "/var/cache/brindlemoor";
inline constexpr std::string_view dpkg_path = "/usr/bin/dpkg";
inline constexpr std::string_view dpkg_query_path = "/usr/bin/dpkg-query";

// The most of dpkg's own words that a failure carries.
inline constexpr std::size_t dpkg_tail_bytes = 600;

// Writes `package` to `folder` (see sys::PrivateFile), checks it as package `package_name` for `arch`, runs
// dpkg on it through `runner` and removes it. A failed dpkg run is an error that gives dpkg's exit code and
// the end of what it wrote.
Result<void> install_debian_package(std::span<const std::uint8_t> package,
                                    const std::filesystem::path& folder, std::string_view arch,
                                    sys::CommandRunner& runner);

// The upstream part of the version of `package` that dpkg has installed now ("1.3.0" of "1:1.3.0-2"), asked
// of dpkg-query through `runner`: an installed update counts, not only the version of the running program.
// An error when dpkg knows no installed version of it.
Result<std::string> installed_package_version(std::string_view package, sys::CommandRunner& runner);

// The last `limit` bytes of a tool's output as one line of plain text: line ends become " | ", control
// characters and ill-formed UTF-8 are replaced, the ends are trimmed.
std::string output_tail(std::string_view output, std::size_t limit);

}  // namespace brindlemoor::update
