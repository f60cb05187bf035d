// The tray program as an ordinary user: "Turn on" starts the privileged helper through the real pkexec,
// which asks the test's own polkitd on the test's own system bus (both inside the namespace runner's private
// /run and /etc). Nothing with a toolkit runs as root, and killing the tray program takes the engine down.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "shell_netns/tray_program.h"
#include "support/test_user.h"

namespace brindlemoor::shell::testing {
namespace {

using brindlemoor::testing::Process;
using brindlemoor::testing::TestUser;
using namespace std::chrono_literals;

// One process's parent, effective uid and resident memory, from /proc.
struct ProcessInfo {
  pid_t parent = 0;
  uid_t euid = 0;
  long rss_kib = 0;
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  ProcessInfo info;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line.substr(line.find(':') + 1));
    if (line.starts_with("PPid:")) fields >> info.parent;
    if (line.starts_with("Uid:")) {
      uid_t real = 0;
      fields >> real >> info.euid;
    }
    if (line.starts_with("VmRSS:")) fields >> info.rss_kib;
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return std::nullopt;
  }
  return info;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = process_info(std::stoi(name))) parents[std::stoi(name)] = info->parent;
  }
  std::vector<pid_t> tree{root};
  for (std::size_t k = 0; k < tree.size(); ++k) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[k]) tree.push_back(pid);
    }
  }
  return tree;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The names of the threads of `pid`, each as often as it is there.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// The health probes that `pid` is making right now: its sockets that the namespace's TCP tables show
// connecting (SYN_SENT) to port 443, by inode. Through a link that drops everything a probe waits there for
// its whole time limit, long enough to be seen.
std::set<std::string> probes_under_way(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> probes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream rows(read_file(fmt::format("/proc/{}/net/{}", pid, table)));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() > 9 && f[2].ends_with(":01BB") && f[3] == "02" && sockets.contains(f[9]))
        probes.insert(f[9]);
    }
  }
  return probes;
}

class ElevationWindow : public TrayProgram {
 protected:
  ElevationWindow() {
    // The user walks into the scratch folder to its home and runtime folder, which are its own.
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
    if (::chown((scratch / "runtime").c_str(), user.uid(), user.gid()) != 0)
      throw std::runtime_error("chown");
    marker = scratch / "loaded-by";
    brindlemoor::testing::write_text(marker, "");
    ::chmod(marker.c_str(), 0666);

    // The test's rule: this user may run the helper of this build, and nothing else, without a prompt.
    const auto rules = scratch / "etc-upper" / "polkit-1" / "rules.d";
    std::filesystem::create_directories(rules);
    brindlemoor::testing::write_text(
        rules / "00-brindlemoor-test.rules",
        fmt::format("polkit.addRule(function (action, subject) {{\n"
                    "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"{}\" &&\n"
                    "      action.lookup(\"program\") == \"{}\") return polkit.Result.YES;\n"
                    "  return polkit.Result.NOT_HANDLED;\n}});\n",
                    user.name(), helper_beside_program().string()));
    std::filesystem::create_directories(scratch / "run" / "dbus");
    std::filesystem::permissions(scratch / "run", std::filesystem::perms::all &
                                                      ~std::filesystem::perms::group_write &
                                                      ~std::filesystem::perms::others_write);
    bus = in_namespace({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, "dbus");
    if (auto waited = wait_for(
            "the system bus's socket",
            [&] {
              if (std::filesystem::exists(scratch / "run" / "dbus" / "system_bus_socket")) return true;
              still_running(*bus, "dbus-daemon");
              return false;
            },
            60s, [&] { return "its standard error: " + read_file(scratch / "stderr-dbus"); });
        !waited) {
      throw std::runtime_error(waited.report);
    }
    authority = in_namespace({"/usr/lib/polkit-1/polkitd", "--no-debug"}, "polkitd");
    // pkexec asks the authority by its bus name; until polkitd holds it, the bus would try to start one of
    // its own.
    std::string owner;
    if (auto waited = wait_for(
            "polkitd to take its name on the system bus",
            [&] {
              Process ask(std::vector<std::string>{
                  BM_NETNS_RUN, "--stderr", (scratch / "stderr-ask").string(), topology.client().name(),
                  scratch.path().string(), "/usr/bin/gdbus", "call", "--system", "--dest",
                  "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                  "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.PolicyKit1"});
              (void)ask.wait(patient(20s));
              owner = ask.output();
              if (owner.find("true") != std::string::npos) return true;
              still_running(*authority, "polkitd");
              return false;
            },
            60s,
            [&] {
              return "\"" + owner + "\", polkitd's standard error: " + read_file(scratch / "stderr-polkitd");
            });
        !waited) {
      throw std::runtime_error(waited.report);
    }
  }

  static std::filesystem::path helper_beside_program() {
    return std::filesystem::path(BM_AUTOMATION_PROGRAM).parent_path() / "brindlemoor-helper";
  }

  std::unique_ptr<Process> in_namespace(std::vector<std::string> command, const std::string& name) const {
    std::vector<std::string> argv{BM_NETNS_RUN, "--stderr", (scratch / ("stderr-" + name)).string(),
                                  topology.client().name(), scratch.path().string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return std::make_unique<Process>(argv);
  }

  // The tray program as the test user, with `prepared` added to its environment: what an attacker running as
  // that user would give it.
  std::unique_ptr<Process> start_as_user(const std::vector<std::string>& prepared) const {
    std::vector<std::string> environment{
        "DISPLAY=" + desktop.display(), "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port),
        "SHELL=/bin/sh", "BM_MARKER_FILE=" + marker.string()};
    environment.insert(environment.end(), prepared.begin(), prepared.end());
    const auto argv = brindlemoor::testing::program_argv(
        {BM_NETNS_RUN, topology.client().name(), scratch.path(), stderr_path(1)}, environment,
        as_user({BM_AUTOMATION_PROGRAM}));
    return std::make_unique<Process>(argv);
  }

  std::vector<std::string> as_user(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()),
                                  "--regid=" + std::to_string(user.gid()), "--init-groups", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // A program of the user's session, started as the user with only `environment`; once it said "ready".
  std::unique_ptr<Process> user_program(const std::vector<std::string>& environment,
                                        const std::vector<std::string>& command,
                                        std::string_view ready) const {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + (scratch / "home").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), command.begin(), command.end());
    auto started = std::make_unique<Process>(as_user(argv));
    if (!started->wait_for_output(ready, patient(20s))) {
      throw std::runtime_error(command[0] + " did not start: " + started->output());
    }
    return started;
  }

  // A script that records who ran it, and with which tag, in the marker file.
  std::filesystem::path marker_script(const std::string& tag) const {
    const auto script = scratch / (tag + "-marker.sh");
    brindlemoor::testing::write_text(
        script, fmt::format("#!/bin/sh\necho \"$(id -u) {}\" >> {}\n", tag, marker.string()));
    ::chmod(script.c_str(), 0755);
    return script;
  }

  // The lines of the marker file: one per run of the prepared code, each starting with the uid it ran as.
  std::vector<std::string> marker_lines() const {
    std::vector<std::string> lines;
    std::istringstream loaded(read_file(marker));
    for (std::string line; std::getline(loaded, line);) lines.push_back(line);
    return lines;
  }
  bool ran_as_user(std::string_view tag) const {
    const std::vector<std::string> lines = marker_lines();
    return std::ranges::find(lines, fmt::format("{} {}", user.uid(), tag)) != lines.end();
  }
  void expect_nothing_ran_as_root() const {
    for (const std::string& line : marker_lines()) {
      EXPECT_FALSE(line == "0" || line.starts_with("0 ")) << "ran as root: " << read_file(marker);
    }
  }

  // The processes below the tray program that run as root.
  static std::vector<pid_t> root_processes(pid_t program) {
    std::vector<pid_t> as_root;
    for (pid_t pid : process_tree(program)) {
      if (auto info = process_info(pid); info && info->euid == 0) as_root.push_back(pid);
    }
    return as_root;
  }

  TestUser user{"w", scratch / "home"};
  std::filesystem::path marker;
  std::unique_ptr<Process> bus;
  std::unique_ptr<Process> authority;
};

TEST_F(ElevationWindow, TurnsOnThroughPkexecWithNoToolkitAsRootAndAKillTakesTheEngineDown) {
  // The accessibility bus of the display, as any client of it may set it, runs a command when used.
  desktop.x({"/usr/bin/xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS",
             fmt::format("unixexec:path=/bin/sh,argv1=-c,argv2=id -u >> {}", marker.string())});

  // And an environment prepared the same way: a session bus address that runs a command, a toolkit module to
  // load.
  auto program = start_as_user(
      {std::string("GTK_MODULES=") + BM_TEST_MODULE,
       "DBUS_SESSION_BUS_ADDRESS=unixexec:path=/bin/sh,argv1=-c,argv2=id -u >> " + marker.string()});
  ASSERT_TRUE(eventually(
      "the popup and the tray icon", [&] { return popup_shown() && desktop.tray_icon(); }, 60s,
      [&] { return desktop.describe(); }))
      << read_file(stderr_path(1));
  WebDriver page(topology.client(), inspector_port, driver_port);
  nlohmann::json before = page.invoke("get_status");
  ASSERT_TRUE(before.contains("value")) << before.dump();
  EXPECT_EQ(before["value"]["elevated"], false);

  const auto asked = std::chrono::steady_clock::now();
  const nlohmann::json on = page.invoke("set_enabled", {{"enabled", true}});
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(on.contains("value")) << on.dump() << read_file(stderr_path(1));
  EXPECT_EQ(on["value"]["on"], true);
  EXPECT_EQ(on["value"]["elevated"], true) << "the status is the helper's, passed on as it is";
  ASSERT_TRUE(eventually(
      "the capture routes",
      [&] { return capture_routes() == "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 "; }, 30s,
      [&] { return capture_routes(); }));
  EXPECT_EQ(page.invoke("get_status")["value"]["on"], true);
  desktop.screenshot("elevated-on.png");

  // While on: the root processes below the tray program are the helper alone, without a toolkit.
  const std::vector<pid_t> as_root = root_processes(program->pid());
  ASSERT_EQ(as_root.size(), 1u) << "only the helper runs as root";
  const pid_t helper = as_root[0];
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", helper)), helper_beside_program());
  const std::string maps = read_file(fmt::format("/proc/{}/maps", helper));
  for (const char* library : {"libgtk", "libgdk", "libwebkit", "libatk", "libatspi", "libjavascriptcore"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << "the helper maps " << library;
  }
  // The figures: the memory of both sides while on, and the time the turn-on took with the helper's start.
  std::printf(
      "[ figures ] turn-on to first status on: %lld ms; helper RSS %ld KiB; tray program RSS %ld KiB\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      process_info(helper)->rss_kib, process_info(program->pid())->rss_kib);

  // The tray program dies without a word: the helper turns off and ends. How long that takes is printed as a
  // figure rather than asserted: a loaded test machine stretches it.
  program->signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually("the helper to end", [&] { return !process_info(helper); }, 10s, {}, 5ms));
  std::printf("[ figures ] tray program killed to helper gone: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  EXPECT_EQ(capture_routes(), "");
  const auto gai = scratch / "etc-upper" / "gai.conf";
  if (std::filesystem::exists(gai)) EXPECT_EQ(read_file(gai).find("brindlemoor"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(scratch / "run" / "brindlemoor" / "capture-state.json"));

  // Whatever the prepared environment made run, it ran with the user's rights, never as root.
  expect_nothing_ran_as_root();
}

TEST_F(ElevationWindow, AUserRunSessionBusAndSettingsManagerRunNothingAsRoot) {
  // The session bus is the user's own: its accessibility-bus launcher answers the address lookup with an
  // address that runs a script. No X property is needed, so a Wayland session is open to it as well.
  auto session_bus =
      user_program({},
                   {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=unix:path=" + (scratch / "runtime" / "bus").string(), "--print-address"},
                   "unix:path=");
  const std::string bus_address = "unix:path=" + (scratch / "runtime" / "bus").string();
  auto a11y = user_program({"DBUS_SESSION_BUS_ADDRESS=" + bus_address},
                           {BM_A11Y_BUS, "unixexec:path=" + marker_script("a11y").string()}, "ready");
  // The display's settings come from a manager the user runs: it names a toolkit module by its absolute path.
  auto settings =
      user_program({"DISPLAY=" + desktop.display()}, {BM_XSETTINGS_MANAGER, BM_TEST_MODULE}, "ready");

  auto program = start_as_user({"DBUS_SESSION_BUS_ADDRESS=" + bus_address});
  ASSERT_TRUE(eventually(
      "the popup and the tray icon", [&] { return popup_shown() && desktop.tray_icon(); }, 60s,
      [&] { return desktop.describe(); }))
      << read_file(stderr_path(1));
  // Both routes are live: the user's own program ran the script and loaded the module.
  EXPECT_TRUE(eventually(
      "the prepared code to run as the user", [&] { return ran_as_user("a11y") && ran_as_user("module"); },
      20s, [&] { return read_file(marker); }))
      << "marker: " << read_file(marker);

  WebDriver page(topology.client(), inspector_port, driver_port);
  const nlohmann::json on = page.invoke("set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.contains("value")) << on.dump() << read_file(stderr_path(1));
  EXPECT_EQ(on["value"]["on"], true);
  EXPECT_EQ(on["value"]["elevated"], true);
  const std::vector<pid_t> as_root = root_processes(program->pid());
  ASSERT_EQ(as_root.size(), 1u) << "only the helper runs as root";
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", as_root[0])), helper_beside_program());

  // Off again through the helper: it ends its work with the user's prepared session still around it.
  const nlohmann::json off = page.invoke("set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.contains("value")) << off.dump();
  EXPECT_EQ(off["value"]["on"], false);
  expect_nothing_ran_as_root();

  // On again: the same helper does it, so the administrator is asked once per run of the tray program.
  const nlohmann::json again = page.invoke("set_enabled", {{"enabled", true}});
  ASSERT_TRUE(again.contains("value")) << again.dump();
  EXPECT_EQ(again["value"]["on"], true);
  ASSERT_EQ(root_processes(program->pid()), as_root) << "no second helper, no second prompt";

  // The helper dies without a word while on: the popup says so, and says what stays behind until the next
  // turn-on, which is true of the machine.
  ASSERT_EQ(::kill(as_root[0], SIGKILL), 0);
  nlohmann::json status;
  ASSERT_TRUE(eventually(
      "the status to say the helper is gone",
      [&] {
        // A call that reached the dying helper is refused with the reason it ended; the next one is the tray
        // program's own.
        status = page.invoke("get_status").value("value", nlohmann::json());
        return status.is_object() && status.value("elevated", true) == false;
      },
      20s, [&] { return status.dump(); }));
  EXPECT_EQ(status["on"], false);
  EXPECT_EQ(status["error"],
            "Brindlemoor stopped unexpectedly; its block in /etc/gai.conf and the rp_filter record in "
            "/run/brindlemoor stay until it is turned on again");
  EXPECT_NE(read_file(scratch / "etc-upper" / "gai.conf").find("brindlemoor"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(scratch / "run" / "brindlemoor" / "capture-state.json"));
  // The popup shows it too (it reads the status once a second while shown).
  nlohmann::json shown;
  ASSERT_TRUE(eventually(
      "the popup to say the helper stopped",
      [&] {
        shown = page.run("return document.body.innerText;");
        return shown.contains("value") && shown["value"].is_string() &&
               shown["value"].get<std::string>().find("Brindlemoor stopped unexpectedly") !=
                   std::string::npos;
      },
      20s, [&] { return shown.dump(); }));
  if (!popup_shown()) left_click_tray();
  EXPECT_TRUE(
      eventually("the popup", [&] { return popup_shown(); }, 10s, [&] { return desktop.describe(); }));
  desktop.screenshot("elevated-helper-killed.png");
}

TEST_F(ElevationWindow, OnlyTheProcessThatRunsTheEngineProbesTheLinks) {
  auto program = start_as_user({});
  ASSERT_TRUE(eventually(
      "the popup and the tray icon", [&] { return popup_shown() && desktop.tray_icon(); }, 60s))
      << read_file(stderr_path(1));
  WebDriver page(topology.client(), inspector_port, driver_port);
  const nlohmann::json on = page.invoke("set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.contains("value")) << on.dump() << read_file(stderr_path(1));
  ASSERT_EQ(on["value"]["on"], true);
  const std::vector<pid_t> as_root = root_processes(program->pid());
  ASSERT_EQ(as_root.size(), 1u);
  const pid_t helper = as_root[0];
  EXPECT_EQ(thread_names(program->pid()).count("bm-stack"), 0u)
      << "the engine's threads belong to the process that runs it";
  EXPECT_GT(thread_names(helper).count("bm-stack"), 0u);

  // Both links drop everything from now on: every probe waits out its limit, and a pass of each health
  // loop starts within the look.
  topology.cut(1);
  topology.cut(2);
  const auto look = [&](pid_t pid, std::chrono::seconds span, bool stop_at_first) {
    std::set<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until && !(stop_at_first && !seen.empty())) {
      seen.merge(probes_under_way(pid));
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  };
  std::set<std::string> by_helper, by_tray;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    by_helper.merge(probes_under_way(helper));
    by_tray.merge(probes_under_way(program->pid()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(by_helper.empty()) << "the helper, which runs the engine, probes";
  EXPECT_TRUE(by_tray.empty()) << "the tray program probed " << by_tray.size()
                               << " times while the helper ran the engine";

  // Off, the helper still speaks for the engine: the tray program stays quiet. Once the helper has gone,
  // the tray program shows its own view again, and probes for it.
  const nlohmann::json off = page.invoke("set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.contains("value")) << off.dump();
  EXPECT_TRUE(look(program->pid(), 12s, true).empty()) << "the tray program probed while the helper ran";
  ::kill(helper, SIGKILL);
  ASSERT_TRUE(eventually("the helper to end", [&] { return root_processes(program->pid()).empty(); }, 10s));
  EXPECT_FALSE(look(program->pid(), 20s, true).empty()) << "the tray program probes once the helper is gone";
  topology.restore(1);
  topology.restore(2);
}

// Long (minutes): run by hand with --gtest_also_run_disabled_tests. Turning on and off again and again
// through the helper, with the popup hidden and shown between, as a user does it all day: the tray program
// lives through every round, and the helper's status comes back each time.
TEST_F(ElevationWindow, DISABLED_TwoHundredRoundsOfOnAndOffWithShowsAndHides) {
  constexpr int rounds = 200;
  auto program = start_as_user({});
  ASSERT_TRUE(eventually(
      "the popup and the tray icon", [&] { return popup_shown() && desktop.tray_icon(); }, 60s))
      << read_file(stderr_path(1));
  WebDriver page(topology.client(), inspector_port, driver_port);
  int done = 0;
  for (; done < rounds; ++done) {
    const nlohmann::json on = page.invoke("set_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.contains("value")) << "round " << done << ": " << on.dump();
    ASSERT_EQ(on["value"]["on"], true) << "round " << done;
    left_click_tray();
    ASSERT_TRUE(eventually("the popup to hide", [&] { return !popup_shown(); }, 10s)) << "round " << done;
    left_click_tray();
    ASSERT_TRUE(eventually("the popup to show", [&] { return popup_shown(); }, 10s)) << "round " << done;
    const nlohmann::json off = page.invoke("set_enabled", {{"enabled", false}});
    ASSERT_TRUE(off.contains("value")) << "round " << done << ": " << off.dump();
    ASSERT_EQ(off["value"]["on"], false) << "round " << done;
    ASSERT_FALSE(program->wait(0ms)) << "the tray program ended in round " << done << ": "
                                     << read_file(stderr_path(1));
  }
  std::printf("[ figures ] %d rounds of on, hide, show and off; the tray program lived through all\n", done);
}

}  // namespace
}  // namespace brindlemoor::shell::testing
