#pragma once
// What a release must be before it is installed, whatever its signature says: a program file must be an ELF
// executable for this machine's processor, a Debian package must carry this program's package name and this
// machine's architecture. A package built for another platform but signed with the release key is refused
// here even when everything else matches.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "sys/command.h"

namespace brindlemoor::update {

// The bundle types: how a copy of the program was installed, and so what its updates are.
inline constexpr std::string_view bundle_program = "bin";  // a program file, replaced in place
inline constexpr std::string_view bundle_deb = "deb";      // a Debian package, installed by dpkg

// The Debian package of the program.
inline constexpr std::string_view package_name = "brindlemoor";

// Debian's name of a processor architecture ("x86_64" → "amd64", "aarch64" → "arm64"); others unchanged.
std::string debian_architecture(std::string_view arch);

// An ELF executable (or position-independent executable) for `arch` ("x86_64", "aarch64").
Result<void> check_program(std::span<const std::uint8_t> bytes, std::string_view arch);

// The outer shape of a Debian package (an ar archive that opens with "debian-binary"); what it names is
// checked by `check_debian_package` once it is a file.
Result<void> check_debian_archive(std::span<const std::uint8_t> bytes);

// The package file `file` is package `package` for the Debian architecture of `arch`, as dpkg-deb reads it.
Result<void> check_debian_package(const std::filesystem::path& file, std::string_view package,
                                  std::string_view arch, sys::CommandRunner& runner);

// Whether the program file `file` can be started: executable by this process and an ELF executable for
// `arch`. The error says why not: "the program {} cannot be started: {}".
Result<void> check_program_file(const std::filesystem::path& file, std::string_view arch);

// The check for a release of bundle type `bundle` held in memory: `check_program` or `check_debian_archive`.
Result<void> check_artifact(std::span<const std::uint8_t> bytes, std::string_view bundle,
                            std::string_view arch);

// How the program file `executable` was installed: `bundle_deb` when dpkg's list of package `package`
// (in `dpkg_info`, normally /var/lib/dpkg/info) holds it, else `bundle_program`.
std::string installed_bundle(const std::filesystem::path& executable,
                             const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info",
                             std::string_view package = package_name);

}  // namespace brindlemoor::update
