// The privileged helper on its own, driven over its pipes the way the tray program drives it: inside the
// test's namespace, as root working for an unprivileged test user.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/helper_protocol.h"
#include "app/status.h"
#include "app_netns/console_world.h"
#include "support/clients.h"
#include "support/test_user.h"
#include "sys/limits.h"
#include "sys/process.h"
#include "update/artifact.h"
#include "update/feed.h"
#include "update/signing.h"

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
      : HelperRun(world,
                  std::vector<std::string>{"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                           "PKEXEC_UID=" + std::to_string(user.uid()), helper_program}) {}
  // With `command` run in the namespace instead: one that ends in starting the helper (through pkexec).
  // `views` are options of the namespace runner (private views of folders).
  HelperRun(const ConsoleWorld& world, const std::vector<std::string>& command,
            const std::vector<std::string>& views = {})
      : stderr_path_(world.scratch / "helper-stderr"), process_(start(world, command, views, stderr_path_)) {}
  pid_t pid() const { return process_.pid(); }

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(::write(process_.input(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { process_.close_input(); }
  // What the helper meets when the tray program is killed: both ends of its pipes closed at once.
  void hang_up() {
    process_.close_input();
    process_.close_output();
  }

  // The next message that satisfies `wanted`, or none after `limit`.
  template <class Pred>
  std::optional<json> next(Pred wanted, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patient(limit);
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
  std::optional<json> reply(std::uint32_t id, std::chrono::milliseconds limit = 20s) {
    return next([id](const json& m) { return m.contains("id") && m["id"] == id; }, limit);
  }
  std::optional<json> status(bool on) {
    return next([on](const json& m) { return m.value("event", "") == "status" && m["status"]["on"] == on; });
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }
  std::string errors() const { return brindlemoor::testing::read_text(stderr_path_); }

 private:
  // pkexec hands over a cleared environment naming the asking user; so does the default command.
  static sys::PipedProcess start(const ConsoleWorld& world, const std::vector<std::string>& command,
                                 const std::vector<std::string>& views, const std::filesystem::path& errors) {
    std::vector<std::string> args{"--stderr", errors.string()};
    args.insert(args.end(), views.begin(), views.end());
    args.insert(args.end(), {world.topology.client().name(), world.scratch.path().string()});
    args.insert(args.end(), command.begin(), command.end());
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

  // The tray program's end (a crash, a kill) closes the pipe: off and gone within 2 s (on an idle machine),
  // the machine as it was.
  const auto closed = std::chrono::steady_clock::now();
  helper.close_input();
  const std::optional<int> code = helper.wait_exit(patient(2s));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
  ASSERT_EQ(code, 0) << helper.errors() << "after " << took.count() << " ms";
  expect_machine_as_before();
  EXPECT_TRUE(json::parse(brindlemoor::testing::read_text(settings_file()))["on"])
      << "the user's saved switch stays on for the next sign-in";
}

// A new DNS list restarts the engine (off, then on with the new servers): every restart comes back on, its
// adapter and routes there, however quickly the changes follow each other.
TEST_F(HelperNetns, EverySettingChangeThatRestartsTheEngineBringsItBackOn) {
  HelperRun helper(world, user);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  std::optional<json> on = helper.reply(1);
  ASSERT_TRUE(on && on->contains("ok")) << helper.errors();
  ASSERT_EQ((*on)["ok"]["on"], true);

  // The settings whose change restarts the engine, each with the values it goes through in turn.
  const std::vector<json> lists = {json::array({"9.9.9.9"}), json::array({"2606:4700:4700::1111", "1.1.1.1"}),
                                   json::array(), json::array({"8.8.8.8", "1.1.1.1"})};
  std::uint32_t id = 1;
  for (int round = 0; round < 20; ++round) {
    const json& dns = lists[static_cast<std::size_t>(round) % lists.size()];
    helper.send(json{{"id", ++id}, {"command", "set_option"}, {"args", {{"change", {{"dns", dns}}}}}}.dump());
    std::optional<json> changed = helper.reply(id);
    ASSERT_TRUE(changed) << "round " << round << ": " << helper.errors();
    ASSERT_TRUE(changed->contains("ok")) << "round " << round << ": " << changed->dump();
    EXPECT_EQ((*changed)["ok"]["on"], true) << "round " << round;
    EXPECT_EQ((*changed)["ok"]["error"], nullptr) << "round " << round;
    EXPECT_EQ((*changed)["ok"]["settings"]["dns"], dns) << "round " << round;
    EXPECT_NE(world.capture_routes(), "") << "round " << round;
  }
  helper.close_input();
  ASSERT_EQ(helper.wait_exit(10s), 0) << helper.errors();
  expect_machine_as_before();
}

// Another local user's flows, each naming a host of 16 000 bytes: no name longer than DNS allows is taken,
// and the list of all those flows is answered (how long it took is printed, not asserted).
TEST_F(HelperNetns, TheListOfFlowsWithOverlongNamesIsAnswered) {
  HelperRun helper(world, user);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  std::optional<json> on = helper.reply(1);
  ASSERT_TRUE(on && on->contains("ok")) << helper.errors();
  ASSERT_TRUE(helper.next(
      [](const json& m) {
        return m.value("event", "") == "status" && m["status"]["on"] == true &&
               m["status"]["links"].size() >= 2 && m["status"]["links"][0]["health"] == "up";
      },
      30s));

  constexpr int flows = 700;
  const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(16000, 'n') + ".example\r\n\r\n";
  std::vector<brindlemoor::testing::Fd> sockets = world.topology.client().run([&] {
    std::vector<brindlemoor::testing::Fd> opened;
    for (int k = 0; k < flows; ++k) {
      auto fd = brindlemoor::testing::tcp_connect(brindlemoor::testing::probe4_a, 443, 10s);
      if (!fd) break;
      (void)::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL);
      opened.push_back(std::move(*fd));
    }
    return opened;
  });
  ASSERT_EQ(sockets.size(), static_cast<std::size_t>(flows));
  // Every flow is in the table (the status counts it) before the list is asked for.
  ASSERT_TRUE(helper.next(
      [](const json& m) {
        return m.value("event", "") == "status" && m["status"]["connections"].get<int>() >= flows;
      },
      30s));

  const auto asked = std::chrono::steady_clock::now();
  helper.send(R"({"id":2,"command":"list_connections"})");
  std::optional<json> list = helper.reply(2);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(list) << "unanswered: " << helper.errors();
  ASSERT_TRUE(list->contains("ok")) << list->dump().substr(0, 300);
  std::size_t ours = 0;
  for (const json& row : (*list)["ok"]) {
    if (row["destination"] != std::string(brindlemoor::testing::probe4_a) + ":443") continue;
    ++ours;
    EXPECT_EQ(row["host"], nullptr) << "a name longer than DNS allows is not taken";
  }
  EXPECT_EQ(ours, static_cast<std::size_t>(flows));
  std::printf("[ figures ] list of %zu flows with 16000-byte names: answered in %lld ms, %zu bytes\n", ours,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              list->dump().size());
}

TEST_F(HelperNetns, AStreamOfRefusedMessagesEndsItCleanly) {
  HelperRun helper(world, user);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  ASSERT_TRUE(helper.reply(1)) << helper.errors();
  for (int k = 0; k < max_refused_in_a_row; ++k) helper.send("garbage");
  EXPECT_EQ(helper.wait_exit(patient(10s)), 0) << helper.errors();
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
    const auto run = brindlemoor::testing::run_command(argv, patient(20s));
    EXPECT_EQ(run.exit_code, 2) << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".config"));
}

// Started through the real pkexec, with the test's own system bus and polkit authority in the namespace.
class HelperThroughPkexec : public HelperNetns {
 protected:
  HelperThroughPkexec() : HelperThroughPkexec(helper_program) {}
  // This user may run `program` through pkexec without a prompt, and nothing else.
  explicit HelperThroughPkexec(const std::string& program) : program_(program) {
    const auto rules = world.scratch / "etc-upper" / "polkit-1" / "rules.d";
    std::filesystem::create_directories(rules);
    brindlemoor::testing::write_text(
        rules / "00-brindlemoor-test.rules",
        fmt::format("polkit.addRule(function (action, subject) {{\n"
                    "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"{}\" &&\n"
                    "      action.lookup(\"program\") == \"{}\") return polkit.Result.YES;\n"
                    "  return polkit.Result.NOT_HANDLED;\n}});\n",
                    user.name(), program));
    std::filesystem::create_directories(world.scratch / "run" / "dbus");
    bus_ = in_namespace({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, "dbus");
    if (!wait_for(
            [&] { return std::filesystem::exists(world.scratch / "run" / "dbus" / "system_bus_socket"); }))
      throw std::runtime_error("the system bus did not start");
    authority_ = in_namespace({"/usr/lib/polkit-1/polkitd", "--no-debug"}, "polkitd");
  }

  template <class Pred>
  static bool wait_for(Pred done, std::chrono::milliseconds limit = 20s) {
    return brindlemoor::testing::wait_for("the condition", done, limit).held;
  }

  std::unique_ptr<brindlemoor::testing::Process> in_namespace(std::vector<std::string> command,
                                                              const std::string& name) const {
    std::vector<std::string> argv{netns_run, "--stderr", (world.scratch / ("stderr-" + name)).string(),
                                  world.topology.client().name(), world.scratch.path().string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return std::make_unique<brindlemoor::testing::Process>(argv);
  }

  // The user's command that starts the helper through pkexec, `limits` (prlimit's options) set before it.
  std::vector<std::string> pkexec_command(const std::vector<std::string>& limits = {}) const {
    std::vector<std::string> command{"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(user.uid()),
                                     "--regid=" + std::to_string(user.gid()),
                                     "--init-groups",
                                     "--",
                                     "/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "HOME=" + user.home().string()};
    if (!limits.empty()) {
      command.emplace_back("/usr/bin/prlimit");
      command.insert(command.end(), limits.begin(), limits.end());
      command.emplace_back("--");
    }
    command.insert(command.end(), {std::string(sys::pkexec_path), program_});
    return command;
  }

  std::string program_;
  std::unique_ptr<brindlemoor::testing::Process> bus_;
  std::unique_ptr<brindlemoor::testing::Process> authority_;
};

// The helper as its Debian package installs it, in the namespace's private views of /usr and /var: dpkg runs
// for real there, with its own database, and the machine's stay as they are. The installed helper is the
// test-keyed build, so the test can sign updates that it accepts.
class InstalledHelper : public HelperThroughPkexec {
 protected:
  static constexpr const char* installed_helper = "/usr/libexec/brindlemoor/brindlemoor-helper";

  InstalledHelper() : HelperThroughPkexec(installed_helper) {}

  void SetUp() override {
    for (const char* tool : {"/usr/bin/dpkg", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-query", "/usr/bin/strip"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing: no package can be installed here";
    }
    // Without its debugging sections the helper goes into a package (and back through the pipe) quickly.
    const auto stripped = brindlemoor::testing::run_command(
        {"/usr/bin/strip", "-o", (world.scratch / "brindlemoor-helper").string(), BM_TEST_KEYED_HELPER});
    ASSERT_TRUE(stripped.ok()) << stripped.output;
    const auto installed = in_views({"/usr/bin/dpkg", "-i", build_package(installed_version).string()});
    ASSERT_TRUE(installed.ok()) << installed.output;
    ASSERT_EQ(dpkg_status(), "install ok installed " + installed_version);
  }

  // A package script a failed test left waiting reads the end of its input and fails, so that dpkg ends
  // before the namespace goes.
  void TearDown() override {
    const brindlemoor::testing::Fd writer(
        ::open((world.scratch / "postinst-release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }

  brindlemoor::testing::CommandResult in_views(std::vector<std::string> command) const {
    std::vector<std::string> argv{netns_run, world.topology.client().name(), world.scratch.path().string()};
    argv.insert(argv.begin() + 1, views.begin(), views.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return brindlemoor::testing::run_command(argv, patient(60s));
  }

  // What dpkg's database says of the package: its status and version.
  std::string dpkg_status() const {
    return in_views({"/usr/bin/dpkg-query", "--show", "--showformat=${Status} ${Version}", "brindlemoor"})
        .output;
  }

  // The package of `version`: the helper where the package puts it, and `postinst` as its script run after
  // unpacking, when given.
  std::filesystem::path build_package(const std::string& version, const std::string& postinst = "") const {
    const auto tree = world.scratch / ("package-" + version);
    brindlemoor::testing::write_text(
        tree / "DEBIAN" / "control",
        fmt::format("Package: brindlemoor\nVersion: {}\nArchitecture: {}\nMaintainer: Test "
                    "<test@example.invalid>\nDescription: the helper for a test\n",
                    version, update::debian_architecture(platform.arch)));
    if (!postinst.empty()) {
      brindlemoor::testing::write_text(tree / "DEBIAN" / "postinst", postinst);
      std::filesystem::permissions(tree / "DEBIAN" / "postinst", std::filesystem::perms(0755));
    }
    const auto helper = tree / std::filesystem::path(installed_helper).relative_path();
    std::filesystem::create_directories(helper.parent_path());
    std::filesystem::copy_file(world.scratch / "brindlemoor-helper", helper);
    const auto file = world.scratch / fmt::format("brindlemoor_{}.deb", version);
    const auto built = brindlemoor::testing::run_command({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip",
                                                          "-z1", "--build", tree.string(), file.string()});
    if (!built.ok()) throw std::runtime_error("dpkg-deb could not build the package: " + built.output);
    return file;
  }

  // The update to `version` as the tray program hands it over: begin and every piece answered, then the end
  // sent; its id is returned, its reply left to the caller.
  std::uint32_t send_update(HelperRun& helper, std::uint32_t id, const std::string& version,
                            const std::string& postinst = "") const {
    const std::filesystem::path file = build_package(version, postinst);
    const std::vector<std::uint8_t> bytes =
        brindlemoor::testing::bytes_of(brindlemoor::testing::read_text(file));
    const std::string statement =
        fmt::format("timestamp:1765000000\tfile:{}\tversion:{}\tplatform:{}\tbundle:deb",
                    file.filename().string(), version, platform.key());
    helper.send(json{{"id", ++id},
                     {"command", update_begin_command},
                     {"args",
                      {{"size", bytes.size()},
                       {"signature", brindlemoor::testing::SigningKey::end_to_end().sign(bytes, statement)},
                       {"version", version},
                       {"file", file.filename().string()}}}}
                    .dump());
    std::optional<json> begun = helper.reply(id);
    EXPECT_TRUE(begun && begun->contains("ok")) << (begun ? begun->dump() : helper.errors());
    for (std::size_t offset = 0; offset < bytes.size(); offset += max_update_chunk) {
      const auto piece = std::span(bytes).subspan(offset, std::min(max_update_chunk, bytes.size() - offset));
      helper.send(json{{"id", ++id},
                       {"command", update_chunk_command},
                       {"args", {{"offset", offset}, {"data", brindlemoor::testing::to_base64(piece)}}}}
                      .dump());
      std::optional<json> taken = helper.reply(id);
      if (!taken || !taken->contains("ok")) {
        ADD_FAILURE() << "piece at " << offset << ": " << (taken ? taken->dump() : helper.errors());
        break;
      }
    }
    helper.send(json{{"id", ++id}, {"command", update_end_command}, {"args", json::object()}}.dump());
    return id;
  }

  // The update sent after request `id`, its package's script holding dpkg mid-install until let_go() is
  // called with the returned path; returns once dpkg is in that script.
  std::filesystem::path start_held_install(HelperRun& helper, std::uint32_t id) const {
    const auto started = world.scratch / "postinst-started";
    const auto release = world.scratch / "postinst-release";
    EXPECT_EQ(::mkfifo(release.c_str(), 0600), 0);
    const std::string postinst = fmt::format(
        "#!/bin/sh\nset -e\necho 'configuring the update'\n: >'{}'\nread go <'{}'\n"
        "echo 'configured after the tray program had gone'\n",
        started.string(), release.string());
    send_update(helper, id, update_version, postinst);
    [&] {
      ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(started); }, 60s))
          << "dpkg never reached the package's script: " << helper.errors();
    }();
    return release;
  }

  static void let_go(const std::filesystem::path& release) {
    brindlemoor::testing::Fd writer;
    ASSERT_TRUE(wait_for([&] {
      writer.reset(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return writer.valid();
    })) << "the script is not waiting";
    ASSERT_EQ(::write(writer.get(), "go\n", 3), 3);
  }

  const update::Platform platform = update::this_platform(program_version());
  // The installed package is this build's version; the update is the next one.
  const std::string installed_version{program_version()};
  const std::string update_version = next_version(installed_version);
  const std::vector<std::string> views{"--private", "/usr", "--private", "/var"};

 private:
  static std::string next_version(const std::string& version) {
    const std::size_t last = version.rfind('.');
    return version.substr(0, last + 1) + std::to_string(std::stoi(version.substr(last + 1)) + 1);
  }
};

std::string limit_line(const std::string& limits, std::string_view name) {
  const std::size_t at = limits.find(name);
  if (at == std::string::npos) return "";
  std::string line = limits.substr(at, limits.find('\n', at) - at);
  // "Max open files            524288               524288               files" as single blanks.
  std::string squeezed;
  for (char c : line) {
    if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
  }
  while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  return squeezed;
}

// Whether root may raise a hard limit here: a container may keep CAP_SYS_RESOURCE (24) from everyone.
bool can_raise_hard_limits() {
  const std::string status = brindlemoor::testing::read_text("/proc/self/status");
  const std::size_t at = status.find("CapBnd:\t");
  return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << 24)) != 0;
}

// The caller of pkexec chooses the limits the helper inherits. The helper sets its own at once: under a file
// size limit of 1000 bytes (the address-selection table and the package are longer), 5 s of CPU and 40 open
// files it still turns on, installs a signed update with dpkg (which inherits the helper's limits) and turns
// off cleanly, and its limits are its own fixed ones.
TEST_F(InstalledHelper, UnderTheCallersLimitsItTurnsOnInstallsAnUpdateAndTurnsOff) {
  // Without CAP_SYS_RESOURCE nobody can raise a hard limit, so the caller lowers the soft limits only and
  // the helper raises them to the hard ones.
  const bool raise_hard = can_raise_hard_limits();
  if (!raise_hard) std::printf("[ note ] no CAP_SYS_RESOURCE here: the soft limits alone are lowered\n");
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const std::vector<std::string> limits_args =
      raise_hard ? std::vector<std::string>{"--fsize=1000", "--cpu=5", "--nofile=40"}
                 : std::vector<std::string>{"--fsize=1000:unlimited", "--cpu=5:unlimited",
                                            fmt::format("--nofile=40:{}", files.rlim_max)};
  HelperRun helper(world, pkexec_command(limits_args), views);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  std::optional<json> on = helper.reply(1, 60s);
  ASSERT_TRUE(on) << helper.errors();
  ASSERT_TRUE(on->contains("ok")) << on->dump();
  EXPECT_EQ((*on)["ok"]["on"], true);
  EXPECT_EQ((*on)["ok"]["error"], nullptr);
  EXPECT_NE(world.capture_routes(), "");

  // pkexec became the helper: the same process, now root's.
  const std::string limits = brindlemoor::testing::read_text(fmt::format("/proc/{}/limits", helper.pid()));
  std::printf("%s", limits.c_str());
  EXPECT_EQ(limit_line(limits, "Max file size"), "Max file size unlimited unlimited bytes");
  EXPECT_EQ(limit_line(limits, "Max cpu time"), "Max cpu time unlimited unlimited seconds");
  EXPECT_EQ(limit_line(limits, "Max address space"), "Max address space unlimited unlimited bytes");
  EXPECT_EQ(limit_line(limits, "Max data size"), "Max data size unlimited unlimited bytes");
  EXPECT_EQ(limit_line(limits, "Max stack size"), "Max stack size 8388608 8388608 bytes");
  const std::string open_files =
      raise_hard
          ? std::to_string(std::min<std::uint64_t>(
                sys::fixed_open_files, std::stoull(brindlemoor::testing::read_text("/proc/sys/fs/nr_open"))))
          : std::to_string(files.rlim_max);
  EXPECT_EQ(limit_line(limits, "Max open files"),
            fmt::format("Max open files {} {} files", open_files, open_files));
  // SIGXFSZ (25) is ignored: a file too large fails its write rather than ending the helper.
  const std::string status = brindlemoor::testing::read_text(fmt::format("/proc/{}/status", helper.pid()));
  const std::size_t ignored = status.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  EXPECT_NE(std::stoull(status.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGXFSZ - 1)), 0u);

  // The package (over a megabyte) is written, checked and installed while the engine runs.
  const std::uint32_t end = send_update(helper, 1, update_version);
  std::optional<json> installed = helper.reply(end, 120s);
  ASSERT_TRUE(installed) << helper.errors();
  EXPECT_TRUE(installed->contains("ok")) << installed->dump();
  EXPECT_EQ(dpkg_status(), "install ok installed " + update_version);

  helper.send(json{{"id", end + 1}, {"command", "set_enabled"}, {"args", {{"enabled", false}}}}.dump());
  std::optional<json> off = helper.reply(end + 1);
  ASSERT_TRUE(off && off->contains("ok")) << helper.errors();
  EXPECT_EQ((*off)["ok"]["on"], false);
  expect_machine_as_before();
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(10s), 0) << helper.errors();
}

// The tray program killed while dpkg installs its update: the helper turns the engine off, waits for dpkg,
// and dpkg, in a session of its own and writing to a file rather than to the helper, runs to its end, its
// package's script writing on after the tray has gone.
TEST_F(InstalledHelper, TheTrayKilledDuringAnInstallLeavesThePackageInstalled) {
  HelperRun helper(world, pkexec_command(), views);
  helper.send(R"({"id":1,"command":"set_enabled","args":{"enabled":true}})");
  std::optional<json> on = helper.reply(1, 60s);
  ASSERT_TRUE(on && on->contains("ok")) << helper.errors();
  const std::filesystem::path release = start_held_install(helper, 1);
  if (HasFatalFailure()) return;

  // The tray program is killed: its ends of the pipes close. The helper turns off and waits for dpkg.
  helper.hang_up();
  ASSERT_TRUE(wait_for([&] { return helper.errors().find("waiting for dpkg") != std::string::npos; }))
      << helper.errors();
  EXPECT_FALSE(helper.wait_exit(0ms)) << "the helper left before dpkg had finished";
  EXPECT_EQ(world.capture_routes(), "") << "the engine is off while dpkg runs on";

  // The script goes on (and writes, with nobody reading the helper's pipe); dpkg ends, then the helper.
  let_go(release);
  EXPECT_EQ(helper.wait_exit(patient(60s)), 0) << helper.errors();
  EXPECT_EQ(dpkg_status(), "install ok installed " + update_version);
  expect_machine_as_before();
}

// The helper itself killed mid-install, as the out-of-memory killer would, with the tray program gone too:
// nothing is left to wait for dpkg or to read its words, and dpkg still runs to its end.
TEST_F(InstalledHelper, TheHelperKilledDuringAnInstallLeavesThePackageInstalled) {
  HelperRun helper(world, pkexec_command(), views);
  const std::filesystem::path release = start_held_install(helper, 0);
  if (HasFatalFailure()) return;

  helper.hang_up();
  ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
  EXPECT_EQ(helper.wait_exit(patient(10s)), 128 + SIGKILL);
  let_go(release);
  std::string status;
  EXPECT_TRUE(wait_for(
      [&] {
        status = dpkg_status();
        return status.find("install ok installed") != std::string::npos ||
               status.find("half-configured") != std::string::npos;
      },
      60s));
  EXPECT_EQ(status, "install ok installed " + update_version);
}

}  // namespace
}  // namespace brindlemoor::app::testing
