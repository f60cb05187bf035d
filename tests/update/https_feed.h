#pragma once
// A release feed on loopback: "openssl s_server" answering HTTPS from a folder of complete HTTP responses,
// with a certificate issued by a test CA made for the occasion. The server ends and the folder goes when the
// fixture does.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/read_pipe.h"
#include "sys/fd.h"

extern char** environ;

namespace brindlemoor::testing {

// Runs `argv` in `folder` and gives its exit code, or only starts it when `started` is given; standard output
// and error go to `output` when given, else nowhere.
inline int run_in(const std::filesystem::path& folder, std::vector<std::string> argv,
                  pid_t* started = nullptr, int output = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
  if (started) {
    *started = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct HttpsFeedOptions {
  // Put before the server's command line: "ip netns exec NAME" serves inside that namespace's loopback.
  std::vector<std::string> launcher;
  // A name the certificate holds besides 127.0.0.1 and localhost.
  std::string host = "localhost";
  // 0: a free one.
  int port = 0;
};

// A response under way that the test feeds piece by piece; the body ends when the object goes.
class TrickledResponse {
 public:
  explicit TrickledResponse(sys::Fd pipe) : pipe_(std::move(pipe)) {}
  // Blocks while the server has not taken what was sent before (a pipe holds 64 KiB).
  void send(std::string_view bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(pipe_.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("the trickled response could not be written");
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  sys::Fd pipe_;
};

class HttpsFeed {
 public:
  explicit HttpsFeed(HttpsFeedOptions options = {}) {
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() / fmt::format("bm-feed-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "www");
    const std::string openssl = "/usr/bin/openssl";
    if (run_in(folder_,
               {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Brindlemoor test CA"}) ||
        run_in(folder_, {openssl,
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:P-256",
                         "-nodes",
                         "-keyout",
                         "server.key",
                         "-out",
                         "server.pem",
                         "-days",
                         "2",
                         "-subj",
                         "/CN=127.0.0.1",
                         "-addext",
                         "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" + options.host,
                         "-CA",
                         "ca.pem",
                         "-CAkey",
                         "ca.key"})) {
      throw std::runtime_error("openssl could not make the test certificates");
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> server = std::move(options.launcher);
    server.insert(server.end(), {openssl, "s_server", "-accept", fmt::format("127.0.0.1:{}", options.port),
                                 "-cert", "../server.pem", "-key", "../server.key", "-HTTP"});
    run_in(folder_ / "www", server, &pid_, out[1]);
    ::close(out[1]);
    output_ = out[0];
    port_ = read_port(output_, options.port);
    // The server goes on logging each connection; its output stays open (a closed pipe would end it) and is
    // drained now and then.
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
  }

  ~HttpsFeed() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  HttpsFeed(const HttpsFeed&) = delete;
  HttpsFeed& operator=(const HttpsFeed&) = delete;

  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  std::string url(std::string_view name) const { return fmt::format("https://127.0.0.1:{}/{}", port_, name); }

  // Serves `body` under `name` with `status`, announcing its length only when `with_length`.
  void serve(std::string_view name, std::string_view body, bool with_length = true,
             std::string_view status = "200 OK") const {
    drain();
    std::ofstream file(prepare(name), std::ios::binary);
    file << head(with_length ? std::optional(body.size()) : std::nullopt, status) << body;
  }

  // Serves under `name` a response that announces `announced` bytes, or no length, whatever `body` holds.
  void serve_announcing(std::string_view name, std::optional<std::uint64_t> announced,
                        std::string_view body) const {
    drain();
    std::ofstream file(prepare(name), std::ios::binary);
    file << head(announced) << body;
  }

  // Serves under `name`, without a length, a body of zeros far longer than any download may hold (a sparse
  // file: it takes no room).
  void serve_endless(std::string_view name) const {
    drain();
    const auto path = prepare(name);
    std::ofstream(path, std::ios::binary) << head(std::nullopt);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + (std::uintmax_t{64} << 30));
  }

  // Serves under `name` a response announcing `length` bytes whose body the test sends as it likes. The
  // server sends on in pieces of 16 KiB and holds a smaller rest until more comes or the body ends. It
  // answers no other request meanwhile.
  TrickledResponse serve_trickled(std::string_view name, std::size_t length) const {
    drain();
    const auto path = prepare(name);
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Held for reading as well, so the open does not wait for the server and the data waits in the pipe.
    TrickledResponse response(sys::Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
    response.send(head(length));
    return response;
  }

 private:
  static std::string head(std::optional<std::uint64_t> length, std::string_view status = "200 OK") {
    std::string text = fmt::format("HTTP/1.0 {}\r\nContent-Type: application/octet-stream\r\n", status);
    if (length) text += fmt::format("Content-Length: {}\r\n", *length);
    return text + "\r\n";
  }

  std::filesystem::path prepare(std::string_view name) const {
    const auto path = folder_ / "www" / name;
    std::filesystem::create_directories(path.parent_path());
    return path;
  }

  void drain() const {
    char drained[4096];
    while (::read(output_, drained, sizeof drained) > 0) {
    }
  }

  // The server prints "ACCEPT" once it listens, followed by " 127.0.0.1:{port}" when it chose the port.
  static int read_port(int fd, int asked) {
    const std::string seen = read_pipe(fd, [](std::string_view text) {
      const auto at = text.find("ACCEPT");
      return at != std::string_view::npos && text.find('\n', at) != std::string_view::npos;
    });
    const auto at = seen.find("ACCEPT");
    if (at == std::string::npos) throw std::runtime_error("openssl s_server did not start: " + seen);
    const auto chosen = seen.find("ACCEPT 127.0.0.1:");
    return chosen == at ? std::stoi(seen.substr(at + 17)) : asked;
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};

}  // namespace brindlemoor::testing
