#pragma once
// An unprivileged user made for one test: a unique name, a home in the test's scratch folder (owned by the
// user), no password. It is removed when the object goes; its home goes with the scratch folder.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/netns.h"

namespace brindlemoor::testing {

class TestUser {
 public:
  // tag: a few characters of [a-z0-9].
  TestUser(std::string_view tag, const std::filesystem::path& home)
      : name_("bm" + std::string(tag) + std::to_string(::getpid() % 100000)), home_(home) {
    (void)run_command({"userdel", name_});  // left by a test process that crashed
    const CommandResult made = run_command({"useradd", "-M", "-d", home.string(), "-s", "/bin/sh", name_});
    if (!made.ok()) throw std::runtime_error("useradd failed: " + made.output);
    const struct passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) throw std::runtime_error("the new user has no passwd entry");
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    std::filesystem::create_directories(home);
    if (::chown(home.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown of the home failed");
  }
  ~TestUser() { (void)run_command({"userdel", name_}); }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::string name_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace brindlemoor::testing
