// What a release must be to be installed here, and how a copy of the program tells how it was installed.

#include "update/artifact.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "update/feed.h"
#include "update/signing.h"
#include "update/statement.h"
#include "update/updater.h"

namespace brindlemoor::update {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

// The processor name of this build, which the ELF and Debian checks below must match.
const std::string arch = this_platform("1.2.0").arch;

// The system's own /bin/echo serves as a real executable built for this machine.
std::vector<std::uint8_t> echo_program() {
  return testing::bytes_of(testing::read_text("/bin/echo"));
}

TEST(Artifact, AProgramIsAnElfExecutableForThisProcessor) {
  const auto program = echo_program();
  ASSERT_TRUE(check_program(program, arch));
  ASSERT_TRUE(check_artifact(program, bundle_program, arch));

  // Each a change of the real program at one place of its header.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    const char* why;
  };
  // Offsets are ELF header fields: 1 lies inside the magic, 4 is the class, 5 the byte order, 16
  // the file type and 18 the machine. The machine value is swapped for the other of the two
  // processors this code names.
  const std::vector<Case> cases{
      {"no ELF magic", 1, 'X', "it is not an ELF file"},
      {"32-bit", 4, 1, "it is not a 64-bit little-endian ELF file"},
      {"big-endian", 5, 2, "it is not a 64-bit little-endian ELF file"},
      {"an object file", 16, 1, "it is not an executable"},
      {"another processor", 18, std::uint8_t(arch == "x86_64" ? 183 : 62),
       "it is made for another processor"},
  };
  for (const auto& c : cases) {
    auto changed = program;
    changed[c.at] = c.value;
    EXPECT_EQ(check_program(changed, arch).error().message(),
              fmt::format("the downloaded release is not a program for this computer ({}): {}", arch, c.why))
        << c.what;
  }
  // Rejected inputs: the start of another executable format, a shell script, the four-byte magic
  // with no header after it, and no bytes at all.
  for (const std::string_view other : {std::string_view("MZ\x90\0\3", 5), std::string_view("#!/bin/sh\n"),
                                       std::string_view("\x7f"
                                                        "ELF"),
                                       std::string_view()}) {
    EXPECT_FALSE(check_program(testing::bytes_of(other), arch));
  }
  EXPECT_FALSE(check_program(program, "riscv64"));
  // A valid program is still refused when the bundle type is a Debian package, or a bundle type
  // this code does not know.
  EXPECT_FALSE(check_artifact(program, bundle_deb, arch));
  EXPECT_FALSE(check_artifact(program, "msi", arch));
}

TEST(Artifact, TheProgramToRestartIsCheckedBeforeTheProgramEnds) {
  const TempFolder folder;
  const auto program = folder / "brindlemoor";
  testing::write_text(program, testing::read_text("/bin/echo"));
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  EXPECT_TRUE(check_program_file(program, arch));
  const auto installer = folder / "setup.exe";
  // An 84-byte file with the execute bit set; the error names the path and gives the ELF reason,
  // not a permission one.
  testing::write_text(installer, "MZ\x90" + std::string(81, '\0'));
  std::filesystem::permissions(installer, std::filesystem::perms(0755));
  EXPECT_EQ(check_program_file(installer, arch).error().message(),
            fmt::format("the program {} cannot be started: it is not an ELF file", installer.string()));
  // As root every file with an execute bit passes access(); without any it does not.
  std::filesystem::permissions(program, std::filesystem::perms(0644));
  EXPECT_FALSE(check_program_file(program, arch));
  // A file that does not exist fails rather than passing a later check.
  EXPECT_FALSE(check_program_file(folder / "missing", arch));
}

// Builds a Debian package of `name` for `architecture` with dpkg-deb.
std::filesystem::path build_package(const TempFolder& folder, const std::string& name,
                                    const std::string& architecture) {
  // Each name and architecture gets its own tree, so several packages can be built in one folder
  // without mixing their files.
  const auto tree = folder / fmt::format("{}-{}", name, architecture);
  testing::write_text(tree / "DEBIAN" / "control",
                      fmt::format("Package: {}\nVersion: 1.3.0\nArchitecture: {}\nMaintainer: Test "
                                  "<test@example.invalid>\nDescription: test package\n",
                                  name, architecture));
  // One small file gives the package some content to install.
  testing::write_text(tree / "usr" / "bin" / name, "x");
  const auto file = folder / fmt::format("{}_1.3.0_{}.deb", name, architecture);
  auto runner = sys::system_command_runner();
  const std::array<std::string, 4> args{"--root-owner-group", "--build", tree.string(), file.string()};
  const auto built = runner->run("/usr/bin/dpkg-deb", args);
  // EXPECT, not ASSERT, because a void-returning helper is needed for ASSERT; a failed build is
  // still reported and later checks fail on the missing file.
  EXPECT_TRUE(built && built->exit_code == 0);
  return file;
}

TEST(Artifact, ADebianPackageIsThisProgramForThisArchitecture) {
  const TempFolder folder;
  const auto runner = sys::system_command_runner();
  // Builds are named with Debian's architecture name; `other` is whichever of the two common names
  // this machine is not.
  const std::string ours = debian_architecture(arch);
  const std::string other = ours == "amd64" ? "arm64" : "amd64";
  const auto right = build_package(folder, "brindlemoor", ours);
  // The file-based check asks dpkg-deb, through the runner, for the package's name and
  // architecture.
  EXPECT_TRUE(check_debian_package(right, package_name, arch, *runner));
  // The byte check sees only the archive's shape, not which package it holds.
  EXPECT_TRUE(check_debian_archive(testing::bytes_of(testing::read_text(right))));

  EXPECT_EQ(
      check_debian_package(build_package(folder, "brindlemoor-tools", ours), package_name, arch, *runner)
          .error()
          .message(),
      "the downloaded release is not a Debian package of brindlemoor: it is the package "
      "`brindlemoor-tools`");
  EXPECT_EQ(
      check_debian_package(build_package(folder, "brindlemoor", other), package_name, arch, *runner)
          .error()
          .message(),
      fmt::format("the downloaded release is not a Debian package of brindlemoor: it is built for `{}`, "
                  "not for `{}`",
                  other, ours));
  const auto program = folder / "program";
  testing::write_text(program, testing::read_text("/bin/echo"));
  // An ELF file on disk is not an archive dpkg-deb can read, which gets its own message rather
  // than a name or architecture mismatch.
  EXPECT_EQ(check_debian_package(program, package_name, arch, *runner).error().message(),
            "the downloaded release is not a Debian package of brindlemoor: dpkg-deb cannot read it");
  EXPECT_FALSE(check_debian_archive(echo_program()));
  // The ar magic alone, followed by other bytes, is not enough.
  EXPECT_FALSE(check_debian_archive(testing::bytes_of("!<arch>\nother")));
}

TEST(Artifact, APackagedCopyIsKnownByDpkgsListOfItsFiles) {
  const TempFolder folder;
  const auto info = folder / "info";
  testing::write_text(info / "brindlemoor.list",
                      "/.\n/usr\n/usr/bin\n" + (folder / "usr/bin/brindlemoor").string() + "\n");
  testing::write_text(folder / "usr/bin/brindlemoor", "x");
  EXPECT_EQ(installed_bundle(folder / "usr/bin/brindlemoor", info), bundle_deb);
  // The same file reached through another path is still the packaged one.
  std::filesystem::create_directory_symlink(folder / "usr/bin", folder / "bin");
  // Paths are compared after following links, so bin/ through the symlink still matches the listed
  // usr/bin path.
  EXPECT_EQ(installed_bundle(folder / "bin/brindlemoor", info), bundle_deb);
  // A path not in the list, or an info folder with no list at all, means a plain program copy.
  EXPECT_EQ(installed_bundle(folder / "build/brindlemoor", info), bundle_program);
  EXPECT_EQ(installed_bundle(folder / "usr/bin/brindlemoor", folder / "no-dpkg"), bundle_program);
}

TEST(Artifact, SignedStatementFieldsAndFileNames) {
  const auto statement =
      SignedStatement::parse("timestamp:1 file:a.deb\tversion:1.3.0 platform:linux-x86_64 bundle:deb file:b");
  EXPECT_EQ(statement.file, "a.deb");
  EXPECT_EQ(statement.version, "1.3.0");
  EXPECT_EQ(statement.platform, "linux-x86_64");
  EXPECT_EQ(statement.bundle, "deb");
  // An empty value counts as no value, leaving the optional field empty.
  EXPECT_FALSE(SignedStatement::parse("file: platform:x").file);

  for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
           {"https://u.test/releases/v1.3.0/brindlemoor_1.3.0_amd64.deb", "brindlemoor_1.3.0_amd64.deb"},
           {"https://u.test/dl/brindlemoor?token=a/b#x", "brindlemoor"},
           {"https://u.test", ""},
           {"https://u.test/", ""},
       }) {
    EXPECT_EQ(file_name_of(url), name) << url;
  }
}

TEST(Artifact, APackagedCopyHandsItsPackageToTheInstaller) {
  // A package for this bundle type passes the updater's own checks and goes to the installer it was given,
  // never over the program file.
  const TempFolder folder;
  const auto package =
      testing::bytes_of(testing::read_text(build_package(folder, "brindlemoor", debian_architecture(arch))));
  const auto key = testing::SigningKey::make();
  // A deb-bundle platform, so the updater treats the running copy as installed by the package
  // manager.
  const Platform platform = this_platform("1.2.0", bundle_deb);
  Update update;
  update.version = "1.3.0";
  update.download_url = "https://u.test/brindlemoor_1.3.0.deb";
  // The signed statement names the file, version, platform key and bundle, and verify checks them
  // against this update.
  update.signature = key.sign(
      package,
      fmt::format("file:brindlemoor_1.3.0.deb\tversion:1.3.0\tplatform:{}\tbundle:deb", platform.key()));
  const auto program = folder / "brindlemoor";
  testing::write_text(program, "old");
  Updater updater(UpdaterConfig{{"https://u.test/feed"}, key.public_text()}, platform, nullptr, program);
  // Verification passes on its own; without an installer, install then refuses with a message
  // pointing to the package manager.
  ASSERT_TRUE(updater.verify(update, package));
  EXPECT_THAT(updater.install(update, package).error().message(),
              HasSubstr("updated by the package manager"));

  std::size_t handed = 0;
  // Once an installer is given, the verified bytes go to it whole, and the old program file stays
  // as it was.
  updater.install_packages_with([&](const Update&, std::span<const std::uint8_t> bytes) -> Result<void> {
    handed = bytes.size();
    return {};
  });
  EXPECT_TRUE(updater.install(update, package));
  EXPECT_EQ(handed, package.size());
  EXPECT_EQ(testing::read_text(program), "old");
}

}  // namespace
}  // namespace brindlemoor::update
