// The settings and usage files as files: what is refused unread, what a flawed file leaves behind, the modes
// a rewrite keeps, and, as root working for a user, that every step runs with that user's rights.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "app/settings.h"
#include "support/capture_logger.h"
#include "support/temp_folder.h"

namespace brindlemoor::app {
namespace {

using brindlemoor::testing::CaptureLogger;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

constexpr std::string_view log_target = "brindlemoor_lib::app::settings";

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool warned_about(const CaptureLogger& logger, std::string_view first, std::string_view second) {
  for (const auto& record : logger.records()) {
    if (record.level == log::Level::warn && record.target == log_target &&
        record.message.find(first) != std::string::npos && record.message.find(second) != std::string::npos)
      return true;
  }
  return false;
}

// Special files and oversized ones give the defaults at once, without being read or waited for, and are
// kept aside like any flawed file.
TEST(SettingsFile, OnlyRegularFilesOfASaneSizeAreRead) {
  TempFolder folder;
  const auto path = folder / "settings.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"folder", [&] { std::filesystem::create_directory(path); }},
      {"too large", [&] { write_text(path, R"({"on":true})" + std::string(max_file_size, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(folder / "settings.json.bad");
    c.make();
    EXPECT_EQ(Settings::load(path), Settings{});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / "settings.json.bad")));
  }
  // usage.json is refused the same way, and a file just under the limit is still read.
  ASSERT_EQ(::mkfifo((folder / "usage.json").c_str(), 0600), 0);
  EXPECT_EQ(Usage::load(folder / "usage.json"), Usage{});
  write_text(folder / "big.json", R"({"date":[2025,3,9],"bytes":7})" + std::string(max_file_size - 40, '\n'));
  EXPECT_EQ(Usage::load(folder / "big.json").bytes, 7u);
}

// One typo must not cost the user their settings or today's count: the file is kept beside, never
// overwritten by the next save, and the log says where it went. An earlier kept file is not replaced either.
TEST(UserFiles, AFlawedFileIsKeptBesideAndTheLogSaysWhere) {
  struct Case {
    const char* file;
    std::string flawed;
    std::string flawed_again;
    std::function<bool(const std::filesystem::path&)> loads_defaults;
    std::function<bool(const std::filesystem::path&)> save_defaults;
  };
  const Case cases[] = {
      {"settings.json", R"({"sticky":true,"dns":["9.9.9.9"],})", "{\"on\":tru}",
       [](const auto& path) { return Settings::load(path) == Settings{}; },
       [](const auto& path) { return Settings{}.save(path).has_value(); }},
      {"usage.json", R"({"date":[2025,3,9]})", R"({"date":[2025,3,9],"bytes":-1})",
       [](const auto& path) { return Usage::load(path) == Usage{}; },
       [](const auto& path) { return Usage{}.save(path).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CaptureLogger logger;
    TempFolder folder;
    const auto path = folder / c.file;
    const auto kept = folder / (std::string(c.file) + ".bad");
    write_text(path, c.flawed);
    EXPECT_TRUE(c.loads_defaults(path));
    EXPECT_EQ(read_text(kept), c.flawed);
    EXPECT_TRUE(warned_about(logger, path.string(), kept.string()));
    ASSERT_TRUE(c.save_defaults(path));
    EXPECT_EQ(read_text(kept), c.flawed) << "the save leaves the kept file alone";

    write_text(path, c.flawed_again);
    EXPECT_TRUE(c.loads_defaults(path));
    EXPECT_EQ(read_text(kept), c.flawed);
    EXPECT_EQ(read_text(folder / (std::string(c.file) + ".bad.1")), c.flawed_again);

    // A missing file is no flaw: nothing is kept and nothing said.
    const std::size_t records = logger.records().size();
    EXPECT_TRUE(c.loads_defaults(folder / "none.json"));
    EXPECT_EQ(logger.records().size(), records);
  }
}

TEST(SettingsFile, ARewriteKeepsTheFileModeAndNewFilesArePrivate) {
  TempFolder folder;
  const auto path = folder / "config/settings.json";
  const auto usage = folder / "config/usage.json";
  ASSERT_TRUE(Settings{}.save(path));
  ASSERT_TRUE((Usage{{2025, 3, 9}, 1}).save(usage));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(usage), 0600u);
  EXPECT_EQ(mode_of(folder / "config"), 0700u);

  for (mode_t mode : {0640u, 0600u, 0644u}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    Settings s;
    s.sticky = mode == 0640u;
    ASSERT_TRUE(s.save(path));
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(Settings::load(path), s);
  }
}

TEST(SettingsFile, AFailedSaveSaysWhichFileIsInTheWay) {
  TempFolder folder;
  std::filesystem::create_directory(folder / "settings.json.tmp");
  Result<void> saved = Settings{}.save(folder / "settings.json");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find((folder / "settings.json.tmp").string()), std::string::npos)
      << saved.error().message();
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
}

// Files written by this process can grow to `bytes` at most while it lives, as on a disk that is nearly full:
// a write beyond fails (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int);
};

// A save that fails, while writing (the disk is full) or at the rename, leaves the file it replaces as it was
// and no temporary file behind.
TEST(SettingsFile, AFailedSaveLeavesNoTemporaryFile) {
  TempFolder folder;
  const auto path = folder / "settings.json";
  const auto usage = folder / "usage.json";
  ASSERT_TRUE(Settings{}.save(path));
  ASSERT_TRUE((Usage{{2025, 3, 9}, 1}).save(usage));
  const std::string settings_before = read_text(path);
  const std::string usage_before = read_text(usage);
  {
    FileSizeLimit full(16);
    Settings changed;
    changed.sticky = true;
    EXPECT_FALSE(changed.save(path));
    EXPECT_FALSE((Usage{{2025, 3, 10}, 123456789}).save(usage));
  }
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(path)));
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(usage)));
  EXPECT_EQ(read_text(path), settings_before);
  EXPECT_EQ(read_text(usage), usage_before);

  // The rename fails: a folder (not empty) holds the file's name.
  const auto blocked = folder / "blocked" / "settings.json";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_FALSE(Settings{}.save(blocked));
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(blocked)));
}

// Root working for a user (uid 4242): the user's folder is a link to a directory of root's. Nothing of root's
// is read, replaced or created through it, while the user's own folder works and what is made there is the
// user's.
TEST(SettingsFile, AsRootForAUserEveryStepHasTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const sys::FileUser user{4242, 4343, {}};
  TempFolder folder;
  const auto home = folder / "home";
  std::filesystem::create_directories(home / ".config");
  ASSERT_EQ(::chown(home.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chown((home / ".config").c_str(), 4242, 4343), 0);

  const auto roots = folder / "root-only";
  std::filesystem::create_directory(roots);
  ::chmod(roots.c_str(), 0755);
  write_text(roots / "settings.json", R"({"on":true,"sticky":true})");
  ::chmod((roots / "settings.json").c_str(), 0600);
  const auto planted = home / ".config" / "com.ostranderfields.brindlemoor";
  std::filesystem::create_directory_symlink(roots, planted);

  Settings s;
  s.adaptive = false;
  EXPECT_FALSE(s.save(planted / "settings.json", user));
  EXPECT_FALSE((Usage{{2025, 3, 9}, 5}).save(planted / "usage.json", user));
  EXPECT_EQ(read_text(roots / "settings.json"), R"({"on":true,"sticky":true})");
  EXPECT_EQ(mode_of(roots / "settings.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(roots / "usage.json"));
  EXPECT_FALSE(std::filesystem::exists(roots / "settings.json.tmp"));
  // Root's private file is not read for the user either.
  EXPECT_EQ(Settings::load(planted / "settings.json", user), Settings{});
  EXPECT_EQ(read_text(roots / "settings.json"), R"({"on":true,"sticky":true})");

  // The user's own folder: created, written and read with the user's rights, and owned by the user.
  std::filesystem::remove(planted);
  ASSERT_TRUE(s.save(planted / "settings.json", user));
  EXPECT_EQ(Settings::load(planted / "settings.json", user), s);
  for (const auto& made : {planted, planted / "settings.json"}) {
    const struct stat st = stat_of(made);
    EXPECT_EQ(st.st_uid, 4242u) << made;
    EXPECT_EQ(st.st_gid, 4343u) << made;
  }
  // The thread has its own rights back.
  write_text(roots / "probe", "root writes here");
  EXPECT_EQ(read_text(roots / "probe"), "root writes here");
}

}  // namespace
}  // namespace brindlemoor::app
