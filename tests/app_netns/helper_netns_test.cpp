// The privileged helper on its own, driven over its pipes the way the tray program drives it: inside the
// test's namespace, as root working for an unprivileged test user.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/helper_protocol.h"
#include "app_netns/console_world.h"
#include "support/test_user.h"
#include "sys/process.h"

namespace brindlemoor::app::testing {
namespace {

using brindlemoor::testing::TestUser;
using nlohmann::json;

constexpr const char* helper_program = BM_HELPER;

// The helper started in the world's client namespace through the namespace runner, its input and output on
// pipes held here, its standard error into a file.
class HelperRun {
 public:
  HelperRun(const ConsoleWorld& world, const TestUser& user)
      : stderr_path_(world.scratch / "helper-stderr"), process_(start(world, user, stderr_path_)) {}

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(::write(process_.input(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { process_.close_input(); }

  // The next message that satisfies `wanted`, or none after `limit`.
  template <class Pred>
  std::optional<json> next(Pred wanted, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        json message = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!message.is_discarded() && wanted(message)) return message;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{process_.output(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(process_.output(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<json> reply(std::uint32_t id) {
    return next([id](const json& m) { return m.contains("id") && m["id"] == id; });
  }
  std::optional<json> status(bool on) {
    return next([on](const json& m) { return m.value("event", "") == "status" && m["status"]["on"] == on; });
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }
  std::string errors() const { return brindlemoor::testing::read_text(stderr_path_); }

 private:
  static sys::PipedProcess start(const ConsoleWorld& world, const TestUser& user,
                                 const std::filesystem::path& errors) {
    // pkexec hands over a cleared environment naming the asking user; so does this.
    const std::vector<std::string> args{"--stderr",
                                        errors.string(),
                                        world.topology.client().name(),
                                        world.scratch.path().string(),
                                        "/usr/bin/env",
                                        "-i",
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "PKEXEC_UID=" + std::to_string(user.uid()),
                                        helper_program};
    Result<sys::PipedProcess> process = sys::spawn_piped("/bin/sh", netns_run, args);
    if (!process) throw std::runtime_error("the helper did not start: " + process.error().message());
    return std::move(*process);
  }

  std::filesystem::path stderr_path_;
  sys::PipedProcess process_;
  std::string buffer_;
};

class HelperNetns : public ::testing::Test {
 protected:
  HelperNetns() {
    // The user's home lies in the scratch folder, which the user must be able to walk through.
    std::filesystem::permissions(world.scratch.path(), std::filesystem::perms::owner_all |
                                                           std::filesystem::perms::group_exec |
                                                           std::filesystem::perms::others_exec);
  }

  std::filesystem::path settings_file() const {
    return user.home() / ".config" / "com.ostranderfields.brindlemoor" / "settings.json";
  }
  // Nothing of the capture is left: routes, the address-selection block, the crash record.
  void expect_machine_as_before() const {
    EXPECT_EQ(world.capture_routes(), "");
    const std::filesystem::path gai = world.scratch / "etc-upper" / "gai.conf";
    if (std::filesystem::exists(gai)) {
      EXPECT_EQ(brindlemoor::testing::read_text(gai).find("brindlemoor"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(world.scratch / "run" / "brindlemoor" / "capture-state.json"));
  }

  ConsoleWorld world{"hlp"};
  TestUser user{"h", world.scratch / "user-home"};
};

TEST_F(HelperNetns, RefusesEveryBadMessageUnchangedAndTurnsOffAtOnceWhenItsInputEnds) {
  HelperRun helper(world, user);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  std::optional<json> on = helper.reply(1);
  ASSERT_TRUE(on) << helper.errors();
  ASSERT_TRUE(on->contains("ok")) << on->dump();
  EXPECT_EQ((*on)["ok"]["on"], true);
  EXPECT_EQ((*on)["ok"]["elevated"], true);
  ASSERT_TRUE(helper.status(true));
  EXPECT_NE(world.capture_routes(), "");
  // The user's files are the user's.
  struct stat st{};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  const std::string settings_before = brindlemoor::testing::read_text(settings_file());

  struct Case {
    std::string line;
    std::optional<std::uint32_t> id;  // the id the refusal names
    std::string_view why;
  };
  const std::string huge_id(30000, 'x');
  std::string too_many_dns = R"({"id":22,"command":"set_option","args":{"change":{"dns":[)";
  for (int k = 0; k <= 64; ++k) too_many_dns += k == 0 ? R"("1.1.1.1")" : R"(,"1.1.1.1")";
  too_many_dns += "]}}}";
  const Case cases[] = {
      {"not json", std::nullopt, "not JSON"},
      {"[1,2]", std::nullopt, "not an object"},
      {R"({"command":"get_status"})", std::nullopt, "missing `id`"},
      {R"({"id":-1,"command":"get_status"})", std::nullopt, "`id` must be"},
      {R"({"id":4294967296,"command":"get_status"})", std::nullopt, "`id` must be"},
      {R"({"id":"7","command":"get_status"})", std::nullopt, "`id` must be"},
      {R"({"id":10,"command":"install","args":{"path":"/tmp/x.deb"}})", 10, "unknown command"},
      {R"({"id":11,"command":"fit_popup","args":{"height":100}})", 11, "unknown command"},
      {R"({"id":12,"command":7})", 12, "`command` must be a string"},
      {R"({"id":13,"command":"get_status","env":{"LD_PRELOAD":"/tmp/x.so"}})", 13, "unknown key `env`"},
      {R"({"id":14,"command":"set_enabled","args":{"enabled":"false"}})", 14, "`enabled` must be a boolean"},
      {R"({"id":15,"command":"set_enabled","args":[]})", 15, "`args` must be an object"},
      {R"({"id":16,"command":"set_link_weight","args":{"id":"up1","weight":-3}})", 16, "`weight` must be"},
      {R"({"id":17,"command":"set_link_weight","args":{"id":"up1","weight":1e300}})", 17, "`weight` must be"},
      {R"({"id":18,"command":"set_link_weight","args":{"id":"up1","weight":99999999999}})", 18, "`weight`"},
      {R"({"id":19,"command":"set_link_weight","args":{"id":")" + huge_id + R"(","weight":3}})", std::nullopt,
       "longer than"},
      {R"({"id":20,"command":"set_link_enabled","args":{"id":"","enabled":false}})", 20, "`id` must have"},
      {R"({"id":21,"command":"set_link_enabled","args":{"id":"up1","enabled":false,"x":1}})", 21,
       "unknown key"},
      {too_many_dns, 22, "`dns` must be a list"},
      {R"({"id":23,"command":"set_option","args":{"change":{"dns":[")" + std::string(65, '1') + R"("]}}})",
       23, "each `dns` entry"},
      {R"({"id":24,"command":"set_option","args":{"change":{"sticky":1}}})", 24,
       "`sticky` must be a boolean"},
      {R"({"id":25,"command":"set_option","args":{"change":{"configFolder":"/root"}}})", 25, "unknown key"},
      {std::string(20000, ' '), std::nullopt, "longer than"},
      // A copy run from a build folder takes no package: it was not installed by dpkg.
      {R"({"id":26,"command":"update_begin","args":{"size":10,"signature":"s","version":"9.0.0","file":"a.deb"}})",
       26, "not installed from its Debian package"},
  };
  std::uint32_t probe = 1000;
  for (const Case& c : cases) {
    helper.send(c.line);
    std::optional<json> refused = helper.next([](const json& m) { return m.contains("error"); });
    ASSERT_TRUE(refused) << c.line.substr(0, 200);
    EXPECT_EQ((*refused)["id"], c.id ? json(*c.id) : json(nullptr)) << c.line.substr(0, 200);
    EXPECT_NE((*refused)["error"].get<std::string>().find(c.why), std::string::npos)
        << (*refused)["error"] << " for " << c.line.substr(0, 200);
    // A good request between two bad ones: the helper still runs, unchanged.
    helper.send(fmt::format(R"({{"id":{},"command":"get_status"}})", ++probe));
    std::optional<json> status = helper.reply(probe);
    ASSERT_TRUE(status && status->contains("ok")) << c.line.substr(0, 200);
    EXPECT_EQ((*status)["ok"]["on"], true);
  }
  EXPECT_EQ(brindlemoor::testing::read_text(settings_file()), settings_before) << "nothing was written";

  // The tray program's end (a crash, a kill) closes the pipe: off and gone within 2 s, the machine as it was.
  const auto closed = std::chrono::steady_clock::now();
  helper.close_input();
  const std::optional<int> code = helper.wait_exit(2s);
  const auto took = std::chrono::steady_clock::now() - closed;
  ASSERT_EQ(code, 0) << helper.errors();
  EXPECT_LT(took, 2s);
  expect_machine_as_before();
  EXPECT_TRUE(json::parse(brindlemoor::testing::read_text(settings_file()))["on"])
      << "the user's saved switch stays on for the next sign-in";
}

TEST_F(HelperNetns, AStreamOfRefusedMessagesEndsItCleanly) {
  HelperRun helper(world, user);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  ASSERT_TRUE(helper.reply(1)) << helper.errors();
  for (int k = 0; k < max_refused_in_a_row; ++k) helper.send("garbage");
  EXPECT_EQ(helper.wait_exit(10s), 0) << helper.errors();
  EXPECT_NE(helper.errors().find("refused messages in a row"), std::string::npos) << helper.errors();
  expect_machine_as_before();
}

TEST_F(HelperNetns, StartedWronglyItTouchesNothing) {
  // With arguments, or without an asking user, it refuses to start.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"PKEXEC_UID=" + std::to_string(user.uid()), helper_program, "--config",
                                 "/root"},
        std::vector<std::string>{helper_program}}) {
    std::vector<std::string> argv{netns_run, world.topology.client().name(), world.scratch.path().string(),
                                  "/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    const auto run = brindlemoor::testing::run_command(argv, 20s);
    EXPECT_EQ(run.exit_code, 2) << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".config"));
}

}  // namespace
}  // namespace brindlemoor::app::testing
