#pragma once
// Network namespaces for tests, the demo and the benchmarks: RAII namespaces, code and commands run inside
// them, and a ready-made topology (a client namespace whose uplinks lead into a "world" namespace that owns
// the gateways, the probe hosts and the test servers). No namespace made here has a route off the machine.
//
// Set-up failures (a missing tool, a refused `ip` command) throw NetnsError: a test cannot go on without its
// network, and GoogleTest reports the text. Commands run on purpose (`exec`) report their exit code instead.

#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace brindlemoor::testing {

class NetnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Absolute path of a system tool, looked up in the fixed system folders only (never $PATH); empty if absent.
std::string tool_path(std::string_view name);

// One line per missing piece that namespace tests need (root, ip, tc, /dev/net/tun, veth, tun, tbf); empty
// when everything is there. Makes and removes a scratch namespace to try the kernel features for real.
std::string missing_requirements();

// Deletes namespaces named by Netns whose test process is gone (a crash skips destructors). Netns calls it
// once per process.
void remove_stale_namespaces();

struct CommandResult {
  // The exit status; 128 + signal number when a signal ended it; -1 when it ran past its time-out and was
  // killed.
  int exit_code = -1;
  std::string output;  // stdout and stderr together

  bool ok() const { return exit_code == 0; }
};

// Runs argv directly (no shell). argv[0] is an absolute path or a tool name found by tool_path. The command
// and anything it starts are killed when `timeout` runs out.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A command started in the background; killed (with its process group) when the object goes. One started
// from the process's main thread is killed as well when the process dies without running destructors (a
// crash, SIGKILL): nothing a test starts there outlives it. (From other threads it is not: the kernel ties
// the command to the thread that started it, which may end first.)
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // Waits for the exit; the exit code as run_command reports it, or nullopt if still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Reads output until it contains `text` or `timeout` passes; true when found. output() keeps everything
  // read.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }

 private:
  void drain_available();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int pid_fd_ = -1;
  std::optional<int> exit_code_;
  std::string output_;
};

// A uniquely named namespace ("bm{tag}-{pid}-{n}"), deleted with every process left inside when the object
// goes. Namespaces left behind by a test process that crashed are removed when the next one is made.
class Netns {
 public:
  // tag: 1 to 8 characters of [a-z0-9].
  explicit Netns(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs fn on a fresh thread that has entered the namespace and returns its result (its exception is thrown
  // here). Sockets, TUN devices and netlink sockets made there belong to the namespace and work from any
  // thread afterwards; threads and processes started from inside fn are inside too. The thread also sees the
  // namespace's own /sys and /etc copies (set_etc_file), as `ip netns exec` arranges. /proc/net shows the
  // process's main thread: read /proc/thread-self/net instead.
  template <class F>
  auto run(F&& fn) const -> std::invoke_result_t<std::decay_t<F>&> {
    std::packaged_task<std::invoke_result_t<std::decay_t<F>&>()> task(std::forward<F>(fn));
    auto result = task.get_future();
    run_on_fresh_thread([&task] { task(); });
    return result.get();
  }

  // Runs a command inside (`ip netns exec`), argv[0] as for run_command.
  CommandResult exec(std::vector<std::string> argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Starts a command inside in the background.
  std::unique_ptr<Process> spawn(std::vector<std::string> argv) const;

  // `ip -n NAME args...`; throws NetnsError with ip's message on failure.
  void ip(const std::vector<std::string>& args) const;
  // `tc -n NAME args...`; throws NetnsError with tc's message on failure.
  void tc(const std::vector<std::string>& args) const;
  // Writes a sysctl of this namespace, key as a path under /proc/sys ("net/ipv4/ip_forward").
  void set_sysctl(std::string_view key, std::string_view value) const;

  // Gives the namespace its own copy of /etc/NAME (which must exist on the host) with `content`, kept in
  // /etc/netns/{name()}/NAME as `ip netns exec` expects: commands run by exec()/spawn() and threads that
  // enter afterwards see it at /etc/NAME; the host's file is never touched. The copy is a bind mount, so code
  // inside must rewrite it in place (a rename over it fails with EBUSY). Removed with the namespace.
  void set_etc_file(std::string_view name, std::string_view content) const;
  // Where that copy lives, to read what code inside wrote.
  std::string etc_file_path(std::string_view name) const;

  // Makes the calling thread enter the namespace (network and a private mount namespace with its own /sys).
  // For threads that live inside for good; most code wants run() or NetnsThread.
  void enter_this_thread() const;

 private:
  void run_on_fresh_thread(const std::function<void()>& body) const;
  void kill_processes_inside() const;

  std::string name_;
  int fd_ = -1;
};

// Selects the calling thread's own namespace, for tools already started inside one (`ip netns exec`).
struct CurrentNamespace {};
inline constexpr CurrentNamespace current_namespace{};

// A long-lived thread inside a namespace running an asio::io_context: start servers or coroutines on
// executor(), or run a function there with run(). The destructor stops the context and joins the thread.
class NetnsThread {
 public:
  explicit NetnsThread(const Netns& ns);
  // A thread in the namespace of the caller.
  explicit NetnsThread(CurrentNamespace);
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }

  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
    std::packaged_task<std::invoke_result_t<std::decay_t<F>&>()> task(std::forward<F>(fn));
    auto result = task.get_future();
    if (std::this_thread::get_id() == thread_.get_id()) {
      task();
    } else {
      asio::post(context_, [&task] { task(); });
    }
    return result.get();
  }

 private:
  void start(const Netns* ns);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Hosts that the world namespace owns on its loopback device.
inline constexpr std::string_view probe4_a = "1.1.1.1";
inline constexpr std::string_view probe4_b = "8.8.8.8";
inline constexpr std::string_view probe6_a = "2606:4700:4700::1111";
inline constexpr std::string_view probe6_b = "2001:4860:4860::8888";
inline constexpr std::string_view server4 = "203.0.113.10";
inline constexpr std::string_view server6 = "2001:db8:ffff::10";

struct TopologyOptions {
  std::string tag = "t";  // as for Netns; the namespaces are named from "{tag}c" and "{tag}w"
  int uplinks = 2;
  bool ipv6 = true;  // global IPv6 addresses and IPv6 default routes on the uplinks
};

// One veth pair between the client and the world namespace. Uplink k (1-based) uses 10.k.0.2/24 with gateway
// 10.k.0.1 and 2001:db8:k::2/64 with gateway 2001:db8:k::1, default routes with metric 100 * k.
struct Uplink {
  int index = 0;
  std::string name;        // in the client namespace: "up{k}"
  std::string world_name;  // in the world namespace: "wo{k}"
  std::string ipv4;
  std::string gateway4;
  std::string ipv6;  // empty without IPv6
  std::string gateway6;
  std::uint32_t metric = 0;
};

// A client namespace with uplinks into a world namespace that owns the gateways and, on its loopback, the
// probe hosts and test servers above. The world has no default route: anything else is unreachable.
class Topology {
 public:
  explicit Topology(TopologyOptions options = {});

  Netns& client() { return *client_; }
  Netns& world() { return *world_; }
  const Netns& client() const { return *client_; }
  const Netns& world() const { return *world_; }

  // k is 1-based; the reference stays valid for the topology's life.
  const Uplink& uplink(int k) const;
  int uplink_count() const { return static_cast<int>(uplinks_.size()); }
  // Adds uplink k = uplink_count() + 1 (a link that appears later).
  const Uplink& add_uplink(bool ipv6);
  // Another address on the world's loopback ("198.51.100.7" or an IPv6 address).
  void add_world_host(std::string_view address);

  // Limits uplink k to bits_per_second in both directions with tc tbf; replaces an earlier limit.
  void set_rate(int k, std::uint64_t bits_per_second);
  void clear_rate(int k);
  // The world drops all of uplink k's traffic, both ways, while the link stays up (a dead path behind a
  // working link); restore() undoes it.
  void cut(int k);
  void restore(int k);
  // Client-side device administratively up or down; bringing it up puts its default routes back, as a network
  // manager would.
  void set_up(int k, bool up);
  // World-side end up or down: the client's device stays up but loses its carrier.
  void set_carrier(int k, bool on);
  // Deletes the veth pair (the link vanishes from the client).
  void remove(int k);

  // Bytes the client's device of uplink k has received and sent (the kernel's counters, headers included):
  // what really went over each link, whatever the program under test reports.
  struct Counters {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
  };
  Counters counters(int k) const;

  // Waits until the client namespace reports uplink k's device in one of `states` (its operstate: "up",
  // "down", "lowerlayerdown", ..., or "absent"); false after `timeout`, stretched by how busy the machine is
  // (support/patience.h), with the wait's report on standard error. The kernel publishes carrier and
  // up/down changes a moment after they happen, and a new link is "up" only then.
  bool wait_for_operstate(int k, const std::vector<std::string>& states,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::unique_ptr<Netns> client_;
  std::unique_ptr<Netns> world_;
  std::deque<Uplink> uplinks_;
};

}  // namespace brindlemoor::testing
