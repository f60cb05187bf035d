// The privileged helper's update commands, as the lines the tray program sends reach them: only a package
// signed with the built-in key, for this very offer, newer than the running program and of this program's
// name and architecture goes to dpkg, and dpkg gets exactly those bytes in a file only root can reach. dpkg
// itself is the fake here; dpkg-deb, which only reads, is the real one.

#include "app/helper_update.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>
#include <random>

#include "support/temp_folder.h"
#include "update/artifact.h"
#include "update/package_install.h"
#include "update/signing.h"

namespace brindlemoor::app {
namespace {

using brindlemoor::testing::TempFolder;
using ::testing::HasSubstr;

const update::Platform platform = update::this_platform("1.2.0", update::bundle_deb);

// What dpkg was given: the path, and what was at that path while it ran.
struct DpkgRun {
  std::vector<std::string> args;
  std::string bytes;
  mode_t file_mode = 0;
  uid_t file_owner = 1;
  mode_t folder_mode = 0;
};

// dpkg-deb runs for real; dpkg -i is recorded and answers as told.
class FakeDpkg final : public sys::CommandRunner {
 public:
  Result<sys::CommandOutput> run(const std::filesystem::path& program,
                                 std::span<const std::string> args) override {
    if (program == "/usr/bin/dpkg-deb") return real_->run(program, args);
    if (program == update::dpkg_query_path) {
      EXPECT_EQ(args.back(), "brindlemoor");
      if (installed.empty()) return sys::CommandOutput{1, ""};
      return sys::CommandOutput{0, installed};
    }
    ADD_FAILURE() << "only dpkg-deb runs without its errors: " << program;
    return fail(ErrorKind::other, "unexpected tool");
  }
  Result<sys::CommandOutput> run_with_errors(const std::filesystem::path& program,
                                             std::span<const std::string> args) override {
    EXPECT_EQ(program, update::dpkg_path);
    DpkgRun seen;
    seen.args.assign(args.begin(), args.end());
    if (args.size() == 2) {
      const std::filesystem::path file(args[1]);
      seen.bytes = brindlemoor::testing::read_text(file);
      struct stat info{};
      if (::lstat(file.c_str(), &info) == 0) {
        seen.file_mode = info.st_mode;
        seen.file_owner = info.st_uid;
      }
      if (::lstat(file.parent_path().c_str(), &info) == 0) seen.folder_mode = info.st_mode;
    }
    runs.push_back(std::move(seen));
    if (answer.exit_code == 0 && !installs_as.empty()) installed = "ii " + installs_as;
    return answer;
  }

  std::vector<DpkgRun> runs;
  sys::CommandOutput answer{0, "Selecting previously unselected package brindlemoor.\n"};
  // What dpkg-query reports ("ii " and the version, as asked), and what a successful install makes it.
  std::string installed = "ii 1.2.0-1";
  std::string installs_as;

 private:
  std::unique_ptr<sys::CommandRunner> real_ = sys::system_command_runner();
};

// A package built by dpkg-deb, as its bytes.
std::vector<std::uint8_t> build_package(const TempFolder& folder, const std::string& name,
                                        const std::string& architecture) {
  const auto tree = folder / fmt::format("tree-{}-{}", name, architecture);
  brindlemoor::testing::write_text(
      tree / "DEBIAN" / "control",
      fmt::format("Package: {}\nVersion: 1.3.0\nArchitecture: {}\nMaintainer: Test <test@example.invalid>\n"
                  "Description: test package\n",
                  name, architecture));
  // Bytes that do not compress: the package stays larger than a few pieces.
  std::mt19937 random(7);
  std::string program(30000, '\0');
  for (char& c : program) c = static_cast<char>(random());
  brindlemoor::testing::write_text(tree / "usr" / "bin" / name, program);
  const auto file = folder / fmt::format("{}_{}.deb", name, architecture);
  const std::array<std::string, 4> args{"--root-owner-group", "--build", tree.string(), file.string()};
  const auto built = sys::system_command_runner()->run("/usr/bin/dpkg-deb", args);
  EXPECT_TRUE(built && built->exit_code == 0);
  return brindlemoor::testing::bytes_of(brindlemoor::testing::read_text(file));
}

std::string statement(std::string_view file, std::string_view version) {
  return fmt::format("timestamp:1765000000\tfile:{}\tversion:{}\tplatform:{}\tbundle:deb", file, version,
                     platform.key());
}

class HelperUpdate : public ::testing::Test {
 protected:
  HelperUpdate()
      : key_(brindlemoor::testing::SigningKey::make()),
        package_(build_package(folder_, "brindlemoor", update::debian_architecture(platform.arch))) {}

  PackageIntake intake(bool packaged = true) {
    return PackageIntake(
        PackageIntakeConfig{key_.public_text(), "1.2.0", platform, packaged, folder_ / "updates"}, dpkg_);
  }

  // One request as the helper reads it: the protocol's checks, then the update command.
  std::expected<nlohmann::ordered_json, std::string> send(PackageIntake& intake, std::string_view command,
                                                          const nlohmann::json& args) {
    std::string line = request_line(++id_, command, args);
    line.pop_back();
    auto request = parse_request(line);
    if (!request) return std::unexpected(request.error().reason);
    return intake.handle(*request);
  }

  nlohmann::json begin_args(std::span<const std::uint8_t> bytes, const std::string& signature,
                            std::string_view version = "1.3.0") const {
    return {{"size", bytes.size()}, {"signature", signature}, {"version", version}, {"file", file_}};
  }

  // Begin, the bytes in pieces of `piece`, end: the end's answer, or the first refusal before it.
  std::expected<nlohmann::ordered_json, std::string> transfer(PackageIntake& intake,
                                                              std::span<const std::uint8_t> bytes,
                                                              const std::string& signature,
                                                              std::string_view version = "1.3.0",
                                                              std::size_t piece = 7000) {
    if (auto begun = send(intake, update_begin_command, begin_args(bytes, signature, version)); !begun) {
      return begun;
    }
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto data = bytes.subspan(at, std::min(piece, bytes.size() - at));
      if (auto sent = send(intake, update_chunk_command,
                           {{"offset", at}, {"data", brindlemoor::testing::to_base64(data)}});
          !sent) {
        return sent;
      }
    }
    return send(intake, update_end_command, nlohmann::json::object());
  }

  std::string sign(std::span<const std::uint8_t> bytes, std::string_view version = "1.3.0") const {
    return key_.sign(bytes, statement(file_, version));
  }

  TempFolder folder_;
  brindlemoor::testing::SigningKey key_;
  std::vector<std::uint8_t> package_;
  std::shared_ptr<FakeDpkg> dpkg_ = std::make_shared<FakeDpkg>();
  std::string file_ = "brindlemoor_1.3.0_amd64.deb";
  std::uint32_t id_ = 0;
};

TEST_F(HelperUpdate, AGoodPackageGoesToDpkgAsExactlyTheSignedBytesInARootOnlyFile) {
  PackageIntake updates = intake();
  ASSERT_GT(package_.size(), 2 * std::size_t{7000}) << "the package travels in several pieces";
  const auto installed = transfer(updates, package_, sign(package_));
  ASSERT_TRUE(installed) << installed.error();

  ASSERT_EQ(dpkg_->runs.size(), 1u);
  const DpkgRun& run = dpkg_->runs[0];
  const std::filesystem::path file = folder_ / "updates" / "update.deb";
  EXPECT_EQ(run.args, (std::vector<std::string>{"-i", file.string()}));
  EXPECT_EQ(run.bytes, std::string(package_.begin(), package_.end()));
  EXPECT_TRUE(S_ISREG(run.file_mode));
  EXPECT_EQ(run.file_mode & 07777, 0600u);
  EXPECT_EQ(run.file_owner, 0u);
  EXPECT_EQ(run.folder_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the package goes once dpkg is done";

  // The same bytes once more: a file left behind (a crash during dpkg) gives way to the new one.
  brindlemoor::testing::write_text(file, "left over");
  EXPECT_TRUE(transfer(updates, package_, sign(package_), "1.3.0", max_update_chunk));
  ASSERT_EQ(dpkg_->runs.size(), 2u);
  EXPECT_EQ(dpkg_->runs[1].bytes, std::string(package_.begin(), package_.end()));
}

TEST_F(HelperUpdate, DpkgsFailureComesBackWithItsExitCodeAndItsLastWords) {
  PackageIntake updates = intake();
  dpkg_->answer = {2,
                   "dpkg: error: dpkg frontend lock was locked by another process with pid 812\n"
                   "Note: removing the lock file is always wrong\n"};
  const auto installed = transfer(updates, package_, sign(package_));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "dpkg could not install the update (exit code 2): dpkg: error: dpkg frontend lock was locked by "
            "another process with pid 812 | Note: removing the lock file is always wrong");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "updates" / "update.deb"));
}

TEST_F(HelperUpdate, APackageThatFailsAnyCheckIsRefusedAndNothingIsInstalled) {
  const std::string ours = update::debian_architecture(platform.arch);
  const std::string other_arch = ours == "amd64" ? "arm64" : "amd64";
  const auto other_name = build_package(folder_, "brindlemoor-tools", ours);
  const auto other_machine = build_package(folder_, "brindlemoor", other_arch);
  const auto stranger = brindlemoor::testing::SigningKey::make();
  std::vector<std::uint8_t> changed = package_;
  changed[changed.size() / 2] ^= 1;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string signature;
    std::string refusal;
    std::string version = "1.3.0";
  };
  const Case cases[] = {
      {"signed with another key", package_, stranger.sign(package_, statement(file_, "1.3.0")), "key"},
      {"bytes changed after signing", changed, sign(package_), "signature"},
      {"signed for another version", package_, sign(package_, "1.4.0"), "version"},
      {"signed for another file", package_, key_.sign(package_, statement("brindlemoor_9.deb", "1.3.0")),
       "file"},
      {"not a signature", package_, "not a signature", "signature"},
      {"another package", other_name, sign(other_name), "brindlemoor-tools"},
      {"another architecture", other_machine, sign(other_machine), other_arch},
      // Rightly signed, but no newer than the running program: it would take back what came since.
      {"the running version", package_, sign(package_, "1.2.0"), "not newer", "1.2.0"},
      {"an older version", package_, sign(package_, "1.1.9"), "not newer", "1.1.9"},
  };
  for (const Case& c : cases) {
    PackageIntake updates = intake();
    const auto installed = transfer(updates, c.bytes, c.signature, c.version);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_THAT(installed.error(), HasSubstr(c.refusal)) << c.what;
  }

  // dpkg knows no installed version of the program, or only a half-installed one: nothing to compare with.
  for (const char* installed : {"", "iH 1.2.0-1"}) {
    dpkg_->installed = installed;
    PackageIntake updates = intake();
    const auto refused = transfer(updates, package_, sign(package_));
    ASSERT_FALSE(refused) << installed;
    EXPECT_THAT(refused.error(), HasSubstr("no installed version")) << installed;
  }
  dpkg_->installed = "ii 1.2.0-1";

  // A copy that was not installed from the package takes no package at all.
  PackageIntake unpackaged = intake(false);
  const auto refused = transfer(unpackaged, package_, sign(package_));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("not installed from its Debian package"));

  EXPECT_TRUE(dpkg_->runs.empty());
}

// One running helper installs 1.3.0; a rightly signed 1.2.5 or 1.3.0 offered next is older than what is now
// installed, though newer than the running program.
TEST_F(HelperUpdate, WhatDpkgHasInstalledIsTheVersionToBeat) {
  const std::string file_125 = "brindlemoor_1.2.5_amd64.deb";
  PackageIntake updates = intake();
  dpkg_->installs_as = "1:1.3.0-1";
  ASSERT_TRUE(transfer(updates, package_, sign(package_)));
  ASSERT_EQ(dpkg_->runs.size(), 1u);

  file_ = file_125;
  const auto older = transfer(updates, package_, sign(package_, "1.2.5"), "1.2.5");
  ASSERT_FALSE(older);
  EXPECT_THAT(older.error(), HasSubstr("not newer than the installed 1.3.0"));
  file_ = "brindlemoor_1.3.0_amd64.deb";
  const auto same = transfer(updates, package_, sign(package_));
  ASSERT_FALSE(same);
  EXPECT_THAT(same.error(), HasSubstr("not newer than the installed 1.3.0"));
  EXPECT_EQ(dpkg_->runs.size(), 1u);

  // A newer one still goes in.
  const auto newer = transfer(updates, package_, sign(package_, "1.3.1"), "1.3.1");
  EXPECT_TRUE(newer) << newer.error();
  EXPECT_EQ(dpkg_->runs.size(), 2u);
}

TEST_F(HelperUpdate, OnlyAnOrderlyStreamWithinItsAnnouncedSizeIsTaken) {
  const std::string signature = sign(package_);
  const auto piece = [&](std::size_t at, std::size_t size) {
    return nlohmann::json{{"offset", at},
                          {"data", brindlemoor::testing::to_base64(std::span(package_).subspan(at, size))}};
  };
  const nlohmann::json begin = begin_args(package_, signature);
  const nlohmann::json end = nlohmann::json::object();
  struct Step {
    std::string_view command;
    nlohmann::json args;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // the last one is refused, every one before it taken
    std::string refusal;
  };
  nlohmann::json oversized = begin;
  oversized["size"] = max_update_size + 1;
  nlohmann::json shorter = begin;
  shorter["size"] = 100;
  const Case cases[] = {
      {"a size past the cap", {{update_begin_command, oversized}}, "`size` must be a whole number"},
      {"no size",
       {{update_begin_command, {{"signature", signature}, {"version", "1.3.0"}, {"file", file_}}}},
       "missing `size`"},
      {"a path among the arguments",
       {{update_begin_command,
         [&] {
           nlohmann::json with_path = begin;
           with_path["path"] = "/tmp/x.deb";
           return with_path;
         }()}},
       "unknown key `path`"},
      {"bytes before the start", {{update_chunk_command, piece(0, 100)}}, "before its start"},
      {"the end before the start", {{update_end_command, end}}, "before its start"},
      {"a piece skipped",
       {{update_begin_command, begin}, {update_chunk_command, piece(100, 100)}},
       "out of order"},
      {"a piece twice",
       {{update_begin_command, begin},
        {update_chunk_command, piece(0, 100)},
        {update_chunk_command, piece(0, 100)}},
       "out of order"},
      {"more than announced",
       {{update_begin_command, shorter}, {update_chunk_command, piece(0, 101)}},
       "more than the 100 bytes"},
      {"the end before the last byte",
       {{update_begin_command, begin}, {update_chunk_command, piece(0, 100)}, {update_end_command, end}},
       "after 100 of the"},
      {"a piece that is not base64",
       {{update_begin_command, begin}, {update_chunk_command, {{"offset", 0}, {"data", "@@@@"}}}},
       "not base64"},
      {"a piece larger than a piece may be",
       {{update_begin_command, begin}, {update_chunk_command, piece(0, max_update_chunk + 3)}},
       "`data` must be"},
  };
  for (const Case& c : cases) {
    PackageIntake updates = intake();
    for (std::size_t k = 0; k + 1 < c.steps.size(); ++k) {
      ASSERT_TRUE(send(updates, c.steps[k].command, c.steps[k].args)) << c.what << ", step " << k;
    }
    const auto refused = send(updates, c.steps.back().command, c.steps.back().args);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_THAT(refused.error(), HasSubstr(c.refusal)) << c.what;
    // What came before the refusal is gone: the rest of the stream finds no update under way.
    EXPECT_FALSE(send(updates, update_end_command, end)) << c.what;
  }
  EXPECT_TRUE(dpkg_->runs.empty());

  // A new start drops an unfinished one; the new one then installs whole.
  PackageIntake updates = intake();
  ASSERT_TRUE(send(updates, update_begin_command, begin));
  ASSERT_TRUE(send(updates, update_chunk_command, piece(0, 100)));
  EXPECT_TRUE(transfer(updates, package_, signature));
  EXPECT_EQ(dpkg_->runs.size(), 1u);
}

}  // namespace
}  // namespace brindlemoor::app
