/*
 * Checks that a downloaded release is what its bundle type claims, and tells which bundle the
 * running program came from. check_artifact dispatches on the bundle: a bare program must be a
 * 64-bit little-endian ELF executable for the given processor, and a Debian bundle must begin like
 * a Debian archive. check_program_file checks a file on disk by its execute permission and its ELF
 * header. check_debian_package asks dpkg-deb for the package's name and architecture.
 * installed_bundle decides by whether dpkg's file list for the package names the executable.
 */
#include "update/artifact.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <vector>

namespace brindlemoor::update {
namespace {

std::unexpected<Error> not_a_program(std::string_view arch, std::string_view why) {
  return fail(ErrorKind::invalid_input,
              fmt::format("the downloaded release is not a program for this computer ({}): {}", arch, why));
}

std::unexpected<Error> not_a_package(std::string_view why) {
  return fail(ErrorKind::invalid_input,
              fmt::format("the downloaded release is not a Debian package of {}: {}", package_name, why));
}

std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  // Reads size bytes starting at at, last byte first, so bytes 3E 00 give 62. It does no bounds
  // check: callers must make sure at + size lies within bytes.
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

// Compares the first text.size() bytes; input shorter than text never matches.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return std::uint8_t(c) == b; });
}

}  // namespace

std::string debian_architecture(std::string_view arch) {
  // Maps the two processor names checked here to Debian's names; any other name passes through
  // unchanged.
  if (arch == "x86_64") return "amd64";
  if (arch == "aarch64") return "arm64";
  return std::string(arch);
}

Result<void> check_program(std::span<const std::uint8_t> bytes, std::string_view arch) {
  // ELF identification and the 64-bit header's type, machine, version and entry point.
  constexpr std::size_t header_size = 64;
  constexpr std::uint16_t type_executable = 2;
  constexpr std::uint16_t type_shared = 3;  // how position-independent executables are marked
  std::uint16_t machine = 0;
  // Sets the ELF machine number the header must carry for each supported arch; any other arch is
  // rejected before the bytes are looked at.
  if (arch == "x86_64") {
    machine = 62;
  } else if (arch == "aarch64") {
    machine = 183;
  } else {
    return not_a_program(arch, "programs for this processor are not known");
  }
  // The 64-byte size check guards every fixed-offset read below, all of which lie before byte 32.
  if (!starts_with(bytes,
                   "\x7f"
                   "ELF") ||
      bytes.size() < header_size) {
    return not_a_program(arch, "it is not an ELF file");
  }
  // Identification bytes 4 to 6 must be class 2 (64-bit), data encoding 1 (little-endian) and
  // version 1.
  if (bytes[4] != 2 || bytes[5] != 1 || bytes[6] != 1) {
    return not_a_program(arch, "it is not a 64-bit little-endian ELF file");
  }
  const auto type = little_endian(bytes, 16, 2);
  if (type != type_executable && type != type_shared) return not_a_program(arch, "it is not an executable");
  if (little_endian(bytes, 18, 2) != machine) return not_a_program(arch, "it is made for another processor");
  // The header's version must be 1 and its entry point non-zero, so a type-3 file with no entry
  // point is refused here.
  if (little_endian(bytes, 20, 4) != 1 || little_endian(bytes, 24, 8) == 0) {
    return not_a_program(arch, "it is not an executable");
  }
  return {};
}

Result<void> check_program_file(const std::filesystem::path& file, std::string_view arch) {
  const auto cannot = [&](std::string_view why) {
    return fail(ErrorKind::invalid_input,
                fmt::format("the program {} cannot be started: {}", file.string(), why));
  };
  // X_OK asks whether the file may be executed; the OS error text, for example for a missing file,
  // becomes the reason.
  if (::access(file.c_str(), X_OK) != 0) return cannot(Error::last_os().message());
  std::ifstream in(file, std::ios::binary);
  std::array<char, 64> header{};
  // A file shorter than 64 bytes, or one that could not be opened, gives fewer bytes and then
  // fails check_program's ELF test.
  in.read(header.data(), header.size());
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(header.data()), static_cast<std::size_t>(in.gcount()));
  if (auto program = check_program(bytes, arch); !program) {
    // Keeps only the reason after the first ": ", which drops check_program's wording about the
    // downloaded release, so the message reads "... cannot be started: it is not an ELF file".
    return cannot(program.error().message().substr(program.error().message().find(": ") + 2));
  }
  return {};
}

// The name field begins right after the 8-byte magic. The min keeps subspan in range on input
// shorter than 8 bytes.
Result<void> check_debian_archive(std::span<const std::uint8_t> bytes) {
  // "!<arch>\n", then the first member's 60-byte header whose name field starts "debian-binary".
  if (!starts_with(bytes, "!<arch>\n") ||
      !starts_with(bytes.subspan(std::min<std::size_t>(8, bytes.size())), "debian-binary")) {
    return not_a_package("it is not a Debian archive");
  }
  return {};
}

Result<void> check_debian_package(const std::filesystem::path& file, std::string_view package,
                                  std::string_view arch, sys::CommandRunner& runner) {
  // dpkg-deb --field prints the named control fields, one "Name: value" line each, which the loop
  // below parses.
  const std::array<std::string, 4> args{"--field", file.string(), "Package", "Architecture"};
  auto fields = runner.run("/usr/bin/dpkg-deb", args);
  if (!fields) return fail(fields.error().context("reading the package with dpkg-deb"));
  // A failure to run dpkg-deb at all is passed on with context; a non-zero exit means the file is
  // not a readable package.
  if (fields->exit_code != 0) return not_a_package("dpkg-deb cannot read it");
  std::string name, architecture;
  std::string_view rest = fields->output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    // A field missing from the output leaves its string empty, so the checks below fail and report
    // an empty name or architecture.
    if (line.starts_with("Package: ")) name = line.substr(9);
    if (line.starts_with("Architecture: ")) architecture = line.substr(14);
    // The last line may lack a newline; it has already been checked above, so the loop just stops.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (name != package) return not_a_package(fmt::format("it is the package `{}`", name));
  // The architecture is compared in Debian's naming, so arch x86_64 expects amd64.
  const std::string expected = debian_architecture(arch);
  if (architecture != expected) {
    return not_a_package(fmt::format("it is built for `{}`, not for `{}`", architecture, expected));
  }
  return {};
}

Result<void> check_artifact(std::span<const std::uint8_t> bytes, std::string_view bundle,
                            std::string_view arch) {
  if (bundle == bundle_deb) return check_debian_archive(bytes);
  if (bundle == bundle_program) return check_program(bytes, arch);
  // Any bundle other than the two known ones is refused.
  return fail(ErrorKind::invalid_input,
              fmt::format("releases of the bundle type `{}` are not known", bundle));
}

std::string installed_bundle(const std::filesystem::path& executable, const std::filesystem::path& dpkg_info,
                             std::string_view package) {
  // Path errors are ignored, and each line is also compared by its plain text.
  std::error_code ignored;
  const auto program = std::filesystem::weakly_canonical(executable, ignored);
  // A missing list file reads as no lines, so the program bundle is returned.
  std::ifstream in(dpkg_info / fmt::format("{}.list", package));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // The list names paths as the package holds them; /bin may be a link to /usr/bin.
    if (line == executable.string() || std::filesystem::weakly_canonical(line, ignored) == program) {
      return std::string(bundle_deb);
    }
  }
  return std::string(bundle_program);
}

}  // namespace brindlemoor::update
