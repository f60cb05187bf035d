#include "sys/gai_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/capture_logger.h"
#include "support/temp_folder.h"

namespace brindlemoor::sys {
namespace {

const std::string default_only =
    "# Configuration for getaddrinfo(3).\n#precedence ::ffff:0:0/96  100\n\nreload yes\n";
const std::string own_table =
    "precedence ::1/128 50\nprecedence ::/0 40\nprecedence  ::ffff:0:0/96\t100 # mine\n";

TEST(GaiConf, PreferAddsTheWholeTableWhenTheFileHasNone) {
  const GaiConfChange change = prefer_ipv4_in_gai_conf(default_only);
  EXPECT_EQ(change.old_precedence, 10u);
  EXPECT_EQ(change.text.substr(0, default_only.size()), default_only);
  const std::string block = change.text.substr(default_only.size());
  for (const char* row :
       {"\nprecedence ::1/128 50\n", "\nprecedence ::/0 40\n", "\nprecedence 2002::/16 30\n",
        "\nprecedence ::/96 20\n", "\nprecedence ::ffff:0:0/96 45\n"}) {
    EXPECT_NE(block.find(row), std::string::npos) << row;
  }
}

TEST(GaiConf, PreferSwitchesOffTheFilesOwnMappedRow) {
  const GaiConfChange change = prefer_ipv4_in_gai_conf(own_table);
  EXPECT_EQ(change.old_precedence, 100u);
  EXPECT_EQ(change.text.find("\nprecedence  ::ffff:0:0/96"), std::string::npos);  // no longer active
  EXPECT_NE(change.text.find("\nprecedence ::ffff:0:0/96 45\n"), std::string::npos);
  EXPECT_EQ(change.text.find("precedence ::/96 20"),
            std::string::npos);  // the file's own table stays its own

  EXPECT_EQ(prefer_ipv4_in_gai_conf("precedence ::/0 40\n").old_precedence, 0u);
}

TEST(GaiConf, RestoreGivesBackTheFileExactly) {
  for (const std::string& original :
       {default_only, own_table, std::string(), std::string("label ::1/128 0"), std::string("\n\n"),
        std::string("precedence ::ffff:0:0/96 7\nprecedence ::ffff:0:0/96 8")}) {
    const std::string changed = prefer_ipv4_in_gai_conf(original).text;
    EXPECT_NE(changed, original);
    EXPECT_EQ(restore_gai_conf(changed), original) << original;
    EXPECT_EQ(restore_gai_conf(original), original) << original;
    // A leftover block of a run that did not stop is taken out before the next preference.
    EXPECT_EQ(prefer_ipv4_in_gai_conf(restore_gai_conf(changed)).text, changed);
  }
  // No file at all: the file made for the preference holds nothing else, so it is to go again.
  const std::string made = prefer_ipv4_in_gai_conf(std::nullopt).text;
  EXPECT_EQ(restore_gai_conf(made), std::nullopt);
  EXPECT_EQ(prefer_ipv4_in_gai_conf(restore_gai_conf(made)).text, made);
}

class GaiConfFile : public ::testing::Test {
 protected:
  void write(const std::string& text) { brindlemoor::testing::write_text(path_, text); }
  std::string read() const { return brindlemoor::testing::read_text(path_); }

  brindlemoor::testing::TempFolder dir_;
  std::filesystem::path path_ = dir_ / "gai.conf";
};

TEST_F(GaiConfFile, PreferThenRestoreKeepsBytesAndMode) {
  write(own_table);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  GaiConfPrefixPolicy policy(path_);
  const Result<std::uint32_t> saved = policy.prefer_ipv4();
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, 100u);
  EXPECT_NE(read().find("precedence ::ffff:0:0/96 45"), std::string::npos);
  policy.restore_prefix_policy(*saved);
  EXPECT_EQ(read(), own_table);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gai.conf.brindlemoor.tmp"));
}

TEST_F(GaiConfFile, ALeftoverBlockIsRemovedAtTheNextStart) {
  write(default_only);
  ASSERT_TRUE(GaiConfPrefixPolicy(path_).prefer_ipv4().has_value());  // the run "crashes" here
  testing::CaptureLogger logger;
  remove_stale_gai_conf(path_);
  EXPECT_EQ(read(), default_only);
  EXPECT_TRUE(logger.contains(log::Level::info, "brindlemoor_lib::sys::linux::prefix_policy",
                              "restored the IPv4 precedence left by an earlier run"));
  remove_stale_gai_conf(path_);  // nothing left: nothing logged
  EXPECT_EQ(logger.records().size(), 1u);
}

TEST_F(GaiConfFile, AMissingFileIsMadeForThePreferenceAndRemovedAgain) {
  GaiConfPrefixPolicy policy(path_);
  const Result<std::uint32_t> saved = policy.prefer_ipv4();
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, 10u);  // glibc's own precedence while no file sets a table
  EXPECT_NE(read().find("\nprecedence ::ffff:0:0/96 45\n"), std::string::npos);
  EXPECT_NE(read().find("\nprecedence ::/0 40\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  policy.restore_prefix_policy(*saved);
  EXPECT_FALSE(std::filesystem::exists(path_));

  // A run that made the file and did not stop: the next start removes it.
  ASSERT_TRUE(policy.prefer_ipv4().has_value());
  ASSERT_TRUE(policy.prefer_ipv4().has_value());  // a second preference over a leftover one
  testing::CaptureLogger logger;
  remove_stale_gai_conf(path_);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(logger.contains(log::Level::info, "brindlemoor_lib::sys::linux::prefix_policy",
                              "restored the IPv4 precedence left by an earlier run"));

  // Lines somebody added to the made file meanwhile stay, and so does the file.
  ASSERT_TRUE(policy.prefer_ipv4().has_value());
  const std::string added = "label ::1/128 0\n";
  write(read() + added);
  policy.restore_prefix_policy(10);
  EXPECT_EQ(read(), added);
}

}  // namespace
}  // namespace brindlemoor::sys
