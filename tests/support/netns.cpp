/*
 * Test scaffolding for Linux network namespaces. Netns creates and deletes a named namespace
 * through the ip tool and runs commands or threads inside it; its first construction in a process
 * also sweeps away namespaces left behind by test processes that have died. Process runs a
 * command, collects its output through a pipe and watches its exit through a pidfd; run_command
 * adds a timeout, and every ip and tc call goes through it. NetnsThread keeps an asio context
 * running on a thread that entered a namespace. Topology joins a client namespace and a world
 * namespace with numbered veth uplinks that can be slowed, cut, taken down and inspected.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "support/patience.h"

// Passed to posix_spawn and execve so each command inherits this process's environment.
extern char** environ;

namespace brindlemoor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Where `ip netns add` keeps each named namespace as a file; opening one gives a descriptor for
// setns and for comparing against /proc/{pid}/ns/net.
constexpr std::string_view netns_dir = "/run/netns";
constexpr std::string_view name_prefix = "bm";

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Follows the shell convention: a normal exit gives its status, and a signal gives 128 plus its
// number (SIGKILL, 9, gives 137). -1 covers anything else.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string join(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Like tool_path, but a missing tool becomes an exception naming it instead of an empty path.
std::string require_tool(std::string_view name) {
  auto path = tool_path(name);
  if (path.empty()) throw NetnsError(fmt::format("{} is missing (looked in the system folders)", name));
  return path;
}

// Finds a namespace name of ours ("bm{tag}-{pid}-{n}") and returns its pid, or 0 when the name is not ours.
pid_t owner_pid_of(std::string_view name) {
  // Example: for "bmabc-1234-7", last is the final dash and middle the one before it. The tag
  // "abc" passes the character check, and 1234 is returned. "bmabc-0-7", a non-numeric part, or a
  // tag containing any other character (a dash included) gives 0.
  if (!name.starts_with(name_prefix)) return 0;
  auto last = name.rfind('-');
  // last == 0 is rejected because last - 1 below would wrap around.
  if (last == std::string_view::npos || last == 0) return 0;
  auto middle = name.rfind('-', last - 1);
  if (middle == std::string_view::npos) return 0;
  for (char c : name.substr(name_prefix.size(), middle - name_prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
  }
  auto number = [](std::string_view text, long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars must consume the whole text, so "12x" or an empty part does not count as a
    // number.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  long pid = 0;
  long counter = 0;
  if (!number(name.substr(middle + 1, last - middle - 1), pid) || !number(name.substr(last + 1), counter))
    return 0;
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Sends SIGKILL to every process, other than this one, whose network namespace is the one `ns_fd` refers to.
void kill_processes_in(int ns_fd) {
  struct stat ns{};
  if (fstat(ns_fd, &ns) != 0) return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = getpid();
  while (auto* entry = readdir(proc)) {
    long pid = 0;
    std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips /proc entries that are not pids, such as "self", and skips this process itself.
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    struct stat st{};
    if (stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &st) != 0) continue;
    // Two paths name the same namespace when their inode and device match. Processes that exit
    // during the scan fail the stat and are skipped.
    if (st.st_ino == ns.st_ino && st.st_dev == ns.st_dev) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  closedir(proc);
}

constexpr std::string_view etc_dir = "/etc/netns";

// Removes /etc/netns/{name} with the copies in it, and /etc/netns when nothing else is left there.
void remove_etc_copies(const std::string& name) {
  const auto dir = fmt::format("{}/{}", etc_dir, name);
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* entry = readdir(d)) {
      std::string_view file = entry->d_name;
      if (file != "." && file != "..") unlink(fmt::format("{}/{}", dir, file).c_str());
    }
    closedir(d);
    rmdir(dir.c_str());
    // Does nothing while other namespaces still have copies there, since rmdir removes only an
    // empty directory.
    rmdir(std::string(etc_dir).c_str());
  }
}

void delete_namespace(const std::string& name) {
  remove_etc_copies(name);
  // A failure is only printed, so the caller's cleanup goes on with its next step.
  auto result = run_command({tool_path("ip"), "netns", "delete", name}, std::chrono::seconds(10));
  if (!result.ok())
    std::fprintf(stderr, "removing namespace %s failed: %s\n", name.c_str(), result.output.c_str());
}

// Numbers the namespaces this process makes, so two with the same tag get different names; the pid
// in the name separates processes.
std::atomic<unsigned> namespace_counter{0};

}  // namespace

void remove_stale_namespaces() {
  DIR* dir = opendir(std::string(netns_dir).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (auto* entry = readdir(dir)) {
    pid_t pid = owner_pid_of(entry->d_name);
    // A name is stale only when its owner is gone: kill(pid, 0) failing with ESRCH means no such
    // process, while EPERM means one exists, so that name is kept. Names are collected first and
    // deleted only after closedir.
    if (pid != 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const auto& name : stale) {
    int fd = open(fmt::format("{}/{}", netns_dir, name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Processes still inside would keep the namespace alive after its name is deleted, so they
      // are killed first.
      kill_processes_in(fd);
      close(fd);
    }
    delete_namespace(name);
  }
}

std::string tool_path(std::string_view name) {
  // A name containing a slash is taken as a path and only checked for execute permission. Other
  // names are looked up in the fixed folders below, not in PATH, and an empty string means not
  // found.
  if (name.find('/') != std::string_view::npos)
    return access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : "";
  for (std::string_view dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    auto path = fmt::format("{}/{}", dir, name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Processes

namespace {

// Starts `program` in a process group of its own, with default signal handling, standard input from
// /dev/null and standard output and error into `output_fd`. The pid, or -1 with `error` set.
pid_t spawn_command(const std::string& program, char* const* args, int output_fd, int& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe's write end has O_CLOEXEC, but the dup2 copies on 1 and 2 survive exec.
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 2);

  // Its own process group, so that a time-out or the destructor can stop everything it started; default
  // signal handling, whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group id 0 makes the child lead a new group whose id is its pid, which kill(-pid, ...) in
  // Process relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

// The same, and the child is killed when the thread that started it ends (the kernel's parent-death
// signal). Called from the main thread, whose end is the process's end, it ties the command to the test
// process: one that dies (a crash, a kill, an exit from deep inside a library) takes its X server, window
// manager, panel and buses along instead of leaving them running with nobody to end them. Between fork and
// exec the child makes only system calls, as a fork of a process with threads must.
pid_t spawn_command_tied(const std::string& program, char* const* args, int output_fd, int& error) {
  int report[2];  // why the child could not run the program; closed unread by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  // No handler of this process may run in the child: signals stay blocked until it has reset them all.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The child compares getppid() with this value after asking for the death signal.
  const pid_t starter = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Sends the errno through the report pipe, then exits with 127.
    auto fail = [&](int code) {
      (void)!write(report[1], &code, sizeof code);
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starter may have died before the signal was asked for: then it would never come.
    if (getppid() != starter) _exit(127);
    // Inherited handlers are reset to the default while every signal is still blocked. Failures,
    // as for SIGKILL, SIGSTOP or unused numbers, are ignored.
    for (int signo = 1; signo < NSIG; ++signo) {
      struct sigaction fallback{};
      fallback.sa_handler = SIG_DFL;
      (void)sigaction(signo, &fallback, nullptr);
    }
    if (setpgid(0, 0) != 0) fail(errno);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0) fail(errno);
    if (dup2(null_fd, 0) < 0 || dup2(output_fd, 1) < 0 || dup2(output_fd, 2) < 0) fail(errno);
    // If stdin was closed, open returns 0 and dup2(0, 0) keeps it there; closing it would undo
    // that, so only descriptors above 2 are closed.
    if (null_fd > 2) close(null_fd);
    sigset_t none;
    sigemptyset(&none);
    // Unblocked only after every handler is back to the default, so the program starts with an
    // empty signal mask.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args, environ);
    fail(errno);
  }
  // Saved before pthread_sigmask, which may change errno, so a fork failure reports fork's own
  // error.
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The parent's copy of the write end must go, or the read below would never see end of file
  // after a successful exec.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    error = fork_error;
    return -1;
  }
  int code = 0;
  ssize_t n = 0;
  // Reads 0 bytes when exec closed the write end, or sizeof code when the child reported a
  // failure.
  while ((n = read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n > 0) {
    // The failed child has already exited, so this reaps it instead of leaving a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = code;
    return -1;
  }
  error = 0;
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw NetnsError("starting a command failed: empty argument list");
  std::string program = require_tool(argv[0]);

  int pipe_fds[2];
  // O_CLOEXEC keeps other children of this process from holding the pipe open; the spawned child
  // gets its copies through dup2.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw NetnsError("making a pipe failed: " + errno_text(errno));

  std::vector<char*> args;
  // exec takes non-const pointers; the strings in argv are only read and outlive the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = 0;
  // Only a command started from the main thread can go with the process: the kernel's signal follows the
  // starting thread, and one that ends earlier would take the command along.
  pid_ = getpid() == gettid() ? spawn_command_tied(program, args.data(), pipe_fds[1], rc)
                              : spawn_command(program, args.data(), pipe_fds[1], rc);
  // With the parent's write end closed, the read end reaches end of file once the child and
  // everything holding its output have exited.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw NetnsError(fmt::format("starting {} failed: {}", program, errno_text(rc)));
  }
  out_fd_ = pipe_fds[0];
  // Non-blocking so drain_available can read until the pipe is empty without waiting.
  fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  // A pidfd becomes readable when the child exits, which lets wait poll for the exit and for
  // output together.
  pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pid_fd_ < 0) {
    int code = errno;
    // A negative pid signals the whole group the child leads.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_fd_);
    throw NetnsError("watching a child process failed: " + errno_text(code));
  }
}

Process::~Process() {
  // A child whose exit wait never saw is killed, its group first and then the child itself, and
  // then reaped. An exited child was already reaped by waitpid in wait.
  if (!exit_code_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (pid_fd_ >= 0) close(pid_fd_);
}

void Process::signal(int signo) const {
  // Once the exit is reaped the pid may belong to another process, so no signal is sent then. The
  // signal goes only to the child, not to its group.
  if (!exit_code_) kill(pid_, signo);
}

void Process::drain_available() {
  if (out_fd_ < 0) return;
  std::array<char, 16384> buffer;
  for (;;) {
    // Reads until the pipe is empty (EAGAIN on the non-blocking end) or reaches end of file.
    ssize_t n = read(out_fd_, buffer.data(), buffer.size());
    if (n > 0) {
      output_.append(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // every writer is gone
      close(out_fd_);
      out_fd_ = -1;
    }
    return;
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exit_code_) {
    // Output is drained while waiting, so a child that writes more than the pipe holds cannot
    // stall. Once out_fd_ is closed, only the pidfd is polled.
    std::array<pollfd, 2> fds{pollfd{pid_fd_, POLLIN, 0}, pollfd{out_fd_, POLLIN, 0}};
    int n = poll(fds.data(), out_fd_ >= 0 ? 2 : 1, milliseconds_until(deadline));
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) drain_available();
    if (fds[0].revents != 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = exit_code_of(status);
    }
    // Gives up at the deadline; the caller then gets nullopt and the child keeps running.
    if (!exit_code_ && Clock::now() >= deadline) break;
  }
  if (exit_code_) drain_available();  // what is already written; children it left may keep the pipe open
  return exit_code_;
}

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t searched_from = 0;
  for (;;) {
    if (output_.find(text, searched_from) != std::string::npos) return true;
    // The next search starts text.size() bytes before the end, so a match split across two reads
    // is still found. For "ready" after 100 bytes of output, it starts at 95.
    searched_from = output_.size() > text.size() ? output_.size() - text.size() : 0;
    // Returns false once the pipe has closed without the text, or when time is up.
    if (out_fd_ < 0 || Clock::now() >= deadline) return false;
    pollfd fd{out_fd_, POLLIN, 0};
    int n = poll(&fd, 1, milliseconds_until(deadline));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) drain_available();
  }
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Process process(argv);
  auto code = process.wait(timeout);
  // On timeout the child and its group are killed and given 5 seconds to be reaped. The result is
  // -1, with a note appended to whatever output was collected.
  if (!code) {
    process.signal(SIGKILL);
    kill(-process.pid(), SIGKILL);
    process.wait(std::chrono::seconds(5));
    return {-1, process.output() + fmt::format("\n[killed after {} ms]", timeout.count())};
  }
  return {*code, process.output()};
}

// ---------------------------------------------------------------------------------------------------------------
// Namespaces

Netns::Netns(std::string_view tag) {
  // Allows only 1 to 8 characters of a-z and 0-9, the tag form that owner_pid_of accepts when the
  // sweep decides whether a name is ours.
  if (tag.empty() || tag.size() > 8 ||
      tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos) {
    throw NetnsError(fmt::format("namespace tag \"{}\" must be 1 to 8 characters of a-z and 0-9", tag));
  }
  static std::once_flag swept;
  // The sweep runs once per process, before its first namespace is named.
  std::call_once(swept, remove_stale_namespaces);

  // For example, tag "abcc" as the first namespace of process 4242 gives "bmabcc-4242-0".
  name_ = fmt::format("{}{}-{}-{}", name_prefix, tag, getpid(), namespace_counter.fetch_add(1));
  auto added = run_command({require_tool("ip"), "netns", "add", name_}, std::chrono::seconds(10));
  if (!added.ok()) throw NetnsError(fmt::format("making namespace {} failed: {}", name_, added.output));
  // Kept for setns in enter_this_thread and for finding the processes inside.
  fd_ = open(fmt::format("{}/{}", netns_dir, name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    int code = errno;
    delete_namespace(name_);
    throw NetnsError(fmt::format("opening namespace {} failed: {}", name_, errno_text(code)));
  }
  try {
    ip({"link", "set", "lo", "up"});
    // Addresses are usable at once: no duplicate detection delays in a namespace nobody else shares.
    set_sysctl("net/ipv6/conf/all/accept_dad", "0");
    set_sysctl("net/ipv6/conf/default/accept_dad", "0");
    // Like a desktop's network manager, keep IPv6 addresses over a down/up of a link.
    set_sysctl("net/ipv6/conf/all/keep_addr_on_down", "1");
    set_sysctl("net/ipv6/conf/default/keep_addr_on_down", "1");
  } catch (...) {
    close(fd_);
    delete_namespace(name_);
    throw;
  }
}

Netns::~Netns() {
  // A namespace lives on after its name is deleted while any process is inside, so those processes
  // are killed first.
  kill_processes_inside();
  close(fd_);
  delete_namespace(name_);
}

void Netns::kill_processes_inside() const {
  kill_processes_in(fd_);
}

void Netns::enter_this_thread() const {
  // setns changes only the calling thread, so everything after this applies to this thread alone.
  if (setns(fd_, CLONE_NEWNET) != 0) {
    throw NetnsError(fmt::format("entering namespace {} failed: {}", name_, errno_text(errno)));
  }
  // A private mount namespace for this thread with a /sys of the namespace, so that /sys/class/net shows its
  // links; the change propagates nowhere else.
  if (unshare(CLONE_NEWNS) != 0) {
    throw NetnsError(fmt::format("making a mount namespace failed: {}", errno_text(errno)));
  }
  // Made a slave before any mount, so host mounts still reach this namespace while the changes
  // below stay here.
  if (mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
    throw NetnsError(fmt::format("making / a slave mount failed: {}", errno_text(errno)));
  }
  // A lazy detach, so files still open in the old /sys do not keep it in place; the result is not
  // checked.
  umount2("/sys", MNT_DETACH);
  if (mount(name_.c_str(), "/sys", "sysfs", 0, nullptr) != 0) {
    throw NetnsError(fmt::format("mounting /sys for {} failed: {}", name_, errno_text(errno)));
  }
  const auto etc = fmt::format("{}/{}", etc_dir, name_);
  if (DIR* d = opendir(etc.c_str())) {
    // Closes the directory even when a bind mount throws.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, closedir);
    while (auto* entry = readdir(d)) {
      std::string_view file = entry->d_name;
      if (file == "." || file == "..") continue;
      auto source = fmt::format("{}/{}", etc, file);
      auto target = fmt::format("/etc/{}", file);
      // Each file written by set_etc_file is bind-mounted over its /etc counterpart, so this
      // thread reads the namespace's copy. The first failure throws, and earlier covers stay in
      // place.
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw NetnsError(fmt::format("covering {} with {} failed: {}", target, source, errno_text(errno)));
      }
    }
  }
}

std::string Netns::etc_file_path(std::string_view name) const {
  return fmt::format("{}/{}/{}", etc_dir, name_, name);
}

void Netns::set_etc_file(std::string_view name, std::string_view content) const {
  // Only a plain file name is accepted, so the copy stays inside this namespace's directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    throw NetnsError(fmt::format("\"{}\" is not a file name in /etc", name));
  }
  struct stat st{};
  // A bind mount needs an existing target, so only a regular file already in /etc can be covered.
  if (stat(fmt::format("/etc/{}", name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw NetnsError(fmt::format("/etc/{} is not a file on this machine: there is nothing to cover", name));
  }
  const auto dir = fmt::format("{}/{}", etc_dir, name_);
  // Another test process may remove an empty /etc/netns between the two steps: try again then.
  for (int attempt = 0;; ++attempt) {
    // The result is ignored because the directory usually exists already.
    mkdir(std::string(etc_dir).c_str(), 0755);
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) break;
    // At most six tries for ENOENT; any other error throws at once.
    if (errno != ENOENT || attempt == 5) {
      throw NetnsError(fmt::format("making {} failed: {}", dir, errno_text(errno)));
    }
  }
  const auto path = etc_file_path(name);
  // O_NOFOLLOW refuses a symlink in the file's place, and O_TRUNC replaces earlier content.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw NetnsError(fmt::format("writing {} failed: {}", path, errno_text(errno)));
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // errno is read before close, which may change it.
  int code = errno;
  close(fd);
  if (!written) throw NetnsError(fmt::format("writing {} failed: {}", path, errno_text(code)));
}

// A thread cannot leave a namespace once it has entered it, so each call uses a thread that ends
// afterwards. A failure to enter is rethrown in the caller after join.
void Netns::run_on_fresh_thread(const std::function<void()>& body) const {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      enter_this_thread();
    } catch (...) {
      failure = std::current_exception();
      return;
    }
    body();
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

CommandResult Netns::exec(std::vector<std::string> argv, std::chrono::milliseconds timeout) const {
  if (argv.empty()) throw NetnsError("running a command failed: empty argument list");
  // Resolved to a full path here, since ip only runs the program once it is inside the namespace.
  argv[0] = require_tool(argv[0]);
  argv.insert(argv.begin(), {require_tool("ip"), "netns", "exec", name_});
  return run_command(argv, timeout);
}

std::unique_ptr<Process> Netns::spawn(std::vector<std::string> argv) const {
  if (argv.empty()) throw NetnsError("starting a command failed: empty argument list");
  argv[0] = require_tool(argv[0]);
  argv.insert(argv.begin(), {require_tool("ip"), "netns", "exec", name_});
  return std::make_unique<Process>(argv);
}

void Netns::ip(const std::vector<std::string>& args) const {
  // `ip -n` works in the namespace without this process entering it; a failure throws with ip's
  // output.
  std::vector<std::string> argv{require_tool("ip"), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv, std::chrono::seconds(10));
  if (!result.ok())
    throw NetnsError(fmt::format("`ip {}` in {} failed: {}", join(args), name_, result.output));
}

void Netns::tc(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{require_tool("tc"), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv, std::chrono::seconds(10));
  if (!result.ok())
    throw NetnsError(fmt::format("`tc {}` in {} failed: {}", join(args), name_, result.output));
}

void Netns::set_sysctl(std::string_view key, std::string_view value) const {
  // Rejecting ".." keeps the path under /proc/sys.
  if (key.find("..") != std::string_view::npos) throw NetnsError(fmt::format("bad sysctl key {}", key));
  auto path = fmt::format("/proc/sys/{}", key);
  int code = 0;
  // /proc/sys/net shows the namespace of the thread that opens it.
  run_on_fresh_thread([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      code = errno;
      return;
    }
    // code is read only after run_on_fresh_thread has joined the thread, so the reference needs no
    // lock.
    if (write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) code = errno;
    close(fd);
  });
  if (code != 0)
    throw NetnsError(fmt::format("setting {} to {} in {} failed: {}", key, value, name_, errno_text(code)));
}

// ---------------------------------------------------------------------------------------------------------------
// Threads inside a namespace

NetnsThread::NetnsThread(const Netns& ns) : work_(asio::make_work_guard(context_)) {
  // The work guard keeps context_.run() from returning while nothing is queued.
  start(&ns);
}

NetnsThread::NetnsThread(CurrentNamespace) : work_(asio::make_work_guard(context_)) {
  // With nullptr, the thread stays in this process's current namespace.
  start(nullptr);
}

void NetnsThread::start(const Netns* ns) {
  std::promise<void> entered;
  auto ready = entered.get_future();
  // `entered` lives on start's stack; the thread touches it only before ready.get() below returns.
  thread_ = std::thread([this, ns, &entered] {
    try {
      if (ns != nullptr) ns->enter_this_thread();
    } catch (...) {
      entered.set_exception(std::current_exception());
      return;
    }
    entered.set_value();
    context_.run();
  });
  try {
    // Blocks until the thread has entered the namespace, so no posted work runs outside it. On
    // failure the thread's body has already returned, so it is joined and the error rethrown.
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

NetnsThread::~NetnsThread() {
  // Dropping the guard and stopping the context make run() return even with handlers still queued;
  // join then waits for the thread to end.
  work_.reset();
  context_.stop();
  thread_.join();
}

// ---------------------------------------------------------------------------------------------------------------
// Requirements

std::string missing_requirements() {
  std::string missing;
  auto note = [&missing](std::string line) {
    missing += line;
    missing += '\n';
  };
  if (geteuid() != 0)
    note("not running as root: namespace tests need root (CAP_SYS_ADMIN and CAP_NET_ADMIN)");
  if (tool_path("ip").empty()) note("ip is missing (Debian package iproute2)");
  if (tool_path("tc").empty()) note("tc is missing (Debian package iproute2)");
  if (access("/dev/net/tun", R_OK | W_OK) != 0)
    note("/dev/net/tun is missing or not usable (kernel option TUN)");
  // Without these basics no scratch namespace could be made, so the deeper checks are skipped and
  // only the basics are reported.
  if (!missing.empty()) return missing;

  try {
    Netns scratch("req");
    // Each step's failure is noted and the next step still runs, so one call lists every missing
    // feature.
    auto attempt = [&](std::string_view what, auto&& step) {
      try {
        step();
      } catch (const NetnsError& e) {
        note(fmt::format("{}: {}", what, e.what()));
      }
    };
    attempt("veth pairs (kernel option VETH)",
            [&] { scratch.ip({"link", "add", "req0", "type", "veth", "peer", "name", "req1"}); });
    attempt("TUN devices (kernel option TUN)",
            [&] { scratch.ip({"tuntap", "add", "mode", "tun", "name", "reqt"}); });
    // Uses req0 from the veth step, so when that step failed, this one is noted too.
    attempt("tc tbf (kernel option NET_SCH_TBF)", [&] {
      scratch.tc({"qdisc", "add", "dev", "req0", "root", "tbf", "rate", "1mbit", "burst", "32kb", "latency",
                  "50ms"});
    });
    attempt("policy rules (kernel option IP_MULTIPLE_TABLES)",
            [&] { scratch.ip({"rule", "add", "from", "192.0.2.1", "blackhole"}); });
    // An empty body, so only entering the namespace from a thread is tested.
    attempt("entering a namespace from a thread", [&] { scratch.run([] {}); });
  } catch (const NetnsError& e) {
    // Reached when the scratch namespace itself could not be made; a namespace that was made is
    // deleted when it goes out of scope.
    note(e.what());
  }
  return missing;
}

// ---------------------------------------------------------------------------------------------------------------
// Topology

Topology::Topology(TopologyOptions options)
    : client_(std::make_unique<Netns>(options.tag + "c")),
      world_(std::make_unique<Netns>(options.tag + "w")) {
  // The world's servers may have thousands of connections waiting to be accepted at once (a load test's
  // burst while the machine is busy); the usual limit of 4096 would drop the rest.
  world_->set_sysctl("net/core/somaxconn", "65535");
  // Each world host is an address on the world's loopback, /32 or /128, so the world answers for
  // it on any uplink.
  for (auto host : {probe4_a, probe4_b, server4, probe6_a, probe6_b, server6}) add_world_host(host);
  // Uplinks are numbered from 1 in creation order.
  for (int k = 0; k < options.uplinks; ++k) add_uplink(options.ipv6);
}

const Uplink& Topology::uplink(int k) const {
  // 1-based: uplink(1) is uplinks_[0].
  if (k < 1 || k > uplink_count()) throw NetnsError(fmt::format("there is no uplink {}", k));
  return uplinks_[static_cast<size_t>(k - 1)];
}

const Uplink& Topology::add_uplink(bool ipv6) {
  const int k = uplink_count() + 1;
  if (k > 99) throw NetnsError("a topology has at most 99 uplinks");
  Uplink link;
  link.index = k;
  link.name = fmt::format("up{}", k);
  link.world_name = fmt::format("wo{}", k);
  link.ipv4 = fmt::format("10.{}.0.2", k);
  link.gateway4 = fmt::format("10.{}.0.1", k);
  if (ipv6) {
    link.ipv6 = fmt::format("2001:db8:{}::2", k);
    link.gateway6 = fmt::format("2001:db8:{}::1", k);
  }
  // A lower k gets a lower metric, so with every uplink up the kernel's default route goes through
  // uplink 1.
  link.metric = 100u * static_cast<std::uint32_t>(k);

  // The veth pair is made in the client namespace, and its peer end is moved straight into the
  // world.
  client_->ip(
      {"link", "add", link.name, "type", "veth", "peer", "name", link.world_name, "netns", world_->name()});
  client_->ip({"address", "add", link.ipv4 + "/24", "dev", link.name});
  world_->ip({"address", "add", link.gateway4 + "/24", "dev", link.world_name});
  if (ipv6) {
    // nodad makes the address usable at once, without duplicate detection.
    client_->ip({"address", "add", link.ipv6 + "/64", "dev", link.name, "nodad"});
    world_->ip({"address", "add", link.gateway6 + "/64", "dev", link.world_name, "nodad"});
  }
  world_->ip({"link", "set", link.world_name, "up"});
  uplinks_.push_back(std::move(link));
  // Brings the client end up and installs its default routes; the world end was raised just above.
  set_up(k, true);
  return uplinks_.back();
}

void Topology::add_world_host(std::string_view address) {
  // A colon marks an IPv6 address.
  bool v6 = address.find(':') != std::string_view::npos;
  world_->ip({"address", "add", fmt::format("{}/{}", address, v6 ? 128 : 32), "dev", "lo"});
}

void Topology::set_rate(int k, std::uint64_t bits_per_second) {
  const auto& link = uplink(k);
  if (bits_per_second < 8000) throw NetnsError("a rate limit below 8 kbit/s is not useful");
  // A bucket of 20 ms at the rate, at least ten full frames; up to 100 ms of queue before drops.
  std::uint64_t burst = std::max<std::uint64_t>(bits_per_second / 8 / 50, 15140);
  // `replace` installs the root qdisc or swaps it, so set_rate can be called again with a new
  // rate.
  std::vector<std::string> args{"qdisc",   "replace",
                                "dev",     "",
                                "root",    "tbf",
                                "rate",    fmt::format("{}bit", bits_per_second),
                                "burst",   std::to_string(burst),
                                "latency", "100ms"};
  args[3] = link.name;  // upload: the client's egress
  client_->tc(args);
  args[3] = link.world_name;  // download: the world's egress towards the client
  world_->tc(args);
}

void Topology::clear_rate(int k) {
  const auto& link = uplink(k);
  // Deleting the root qdisc puts the device's default back; there may be none to delete.
  run_command({tool_path("tc"), "-n", client_->name(), "qdisc", "del", "dev", link.name, "root"});
  run_command({tool_path("tc"), "-n", world_->name(), "qdisc", "del", "dev", link.world_name, "root"});
}

void Topology::cut(int k) {
  const auto& link = uplink(k);
  // Incoming from the client: a policy rule drops it; outgoing to the client: a more specific blackhole
  // route.
  world_->ip({"rule", "add", "from", link.ipv4 + "/32", "blackhole"});
  world_->ip({"route", "add", "blackhole", link.ipv4 + "/32"});
  if (!link.ipv6.empty()) {
    world_->ip({"-6", "rule", "add", "from", link.ipv6 + "/128", "blackhole"});
    world_->ip({"-6", "route", "add", "blackhole", link.ipv6 + "/128"});
  }
}

void Topology::restore(int k) {
  const auto& link = uplink(k);
  // Each deletion throws when cut was not applied before, since ip fails on a missing rule or
  // route.
  world_->ip({"rule", "del", "from", link.ipv4 + "/32", "blackhole"});
  world_->ip({"route", "del", "blackhole", link.ipv4 + "/32"});
  if (!link.ipv6.empty()) {
    world_->ip({"-6", "rule", "del", "from", link.ipv6 + "/128", "blackhole"});
    world_->ip({"-6", "route", "del", "blackhole", link.ipv6 + "/128"});
  }
}

void Topology::set_up(int k, bool up) {
  const auto& link = uplink(k);
  client_->ip({"link", "set", link.name, up ? "up" : "down"});
  if (!up) return;
  // A link going down loses its routes; bring them back as a network manager would.
  auto metric = std::to_string(link.metric);
  // replace rather than add, so a route that is still in place is not an error.
  client_->ip({"route", "replace", "default", "via", link.gateway4, "dev", link.name, "metric", metric});
  if (!link.ipv6.empty()) {
    client_->ip(
        {"-6", "route", "replace", "default", "via", link.gateway6, "dev", link.name, "metric", metric});
  }
}

void Topology::set_carrier(int k, bool on) {
  // Taking the world end down makes the client end lose carrier while it stays administratively
  // up.
  world_->ip({"link", "set", uplink(k).world_name, on ? "up" : "down"});
}

bool Topology::wait_for_operstate(int k, const std::vector<std::string>& states,
                                  std::chrono::milliseconds timeout) const {
  const auto path = fmt::format("/sys/class/net/{}/operstate", uplink(k).name);
  // Runs on a thread inside the client namespace, whose own /sys mount shows the uplink.
  return client_->run([&] {
    std::string state;
    const auto read_state = [&] {
      // A missing file, as after remove, reads as "absent", which callers may list among the
      // states.
      state = "absent";
      if (FILE* file = std::fopen(path.c_str(), "re")) {
        char text[32] = {};
        // Keeps the text up to the newline; at most 31 characters are read.
        if (std::fgets(text, sizeof text, file) != nullptr) state.assign(text, std::strcspn(text, "\n"));
        std::fclose(file);
      }
      return std::find(states.begin(), states.end(), state) != states.end();
    };
    // The kernel sends no event we could wait on without a netlink listener; its link watch runs about once
    // a second, so a short poll costs nothing.
    const Waited waited = wait_for(
        fmt::format("{} to be {}", uplink(k).name, fmt::join(states, " or ")), read_state, timeout,
        [&] { return state; }, std::chrono::milliseconds(10));
    // The report is printed here because the function returns only a bool.
    if (!waited) std::fprintf(stderr, "%s\n", waited.report.c_str());
    return waited.held;
  });
}

Topology::Counters Topology::counters(int k) const {
  const auto dir = fmt::format("/sys/class/net/{}/statistics", uplink(k).name);
  auto counter = [&dir](const char* name) {
    std::uint64_t value = 0;
    auto path = fmt::format("{}/{}", dir, name);
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) throw NetnsError(fmt::format("reading {} failed: {}", path, errno_text(errno)));
    // Unparsable content counts as 0; only a file that cannot be opened throws.
    if (std::fscanf(file, "%" SCNu64, &value) != 1) value = 0;
    std::fclose(file);
    return value;
  };
  // Read inside the client namespace, for the same reason as the operstate.
  return client_->run([&] { return Counters{counter("rx_bytes"), counter("tx_bytes")}; });
}

void Topology::remove(int k) {
  // Deleting one end of a veth pair deletes its peer in the world as well.
  client_->ip({"link", "delete", uplink(k).name});
}

}  // namespace brindlemoor::testing
