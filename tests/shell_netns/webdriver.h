#pragma once
// A WebDriver session on the program's own window: WebKitWebDriver runs inside the client namespace and
// attaches to the program's inspector port there; the requests go over sockets made inside that namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop.h"
#include "support/netns.h"

namespace brindlemoor::shell::testing {

class WebDriver {
 public:
  // Starts the driver for the program listening on `inspector_port` in `ns` and opens a session.
  WebDriver(const brindlemoor::testing::Netns& ns, int inspector_port, int driver_port)
      : ns_(ns), port_(driver_port) {
    driver_ = ns.spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port),
                        "--target=127.0.0.1:" + std::to_string(inspector_port)});
    std::optional<nlohmann::json> created;
    if (auto waited = wait_for(
            "a WebDriver session on the program's window",
            [&] {
              created = request("POST", "/session",
                                {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}});
              if (created && (*created)["value"].contains("sessionId")) return true;
              still_running(*driver_, "WebKitWebDriver");
              return false;
            },
            60s,
            [&] {
              (void)driver_->wait(std::chrono::milliseconds(0));  // reads what the driver wrote
              return (created ? created->dump() : std::string("no answer")) + "; the driver's output: \"" +
                     driver_->output() + "\"";
            },
            200ms);
        !waited) {
      throw std::runtime_error(waited.report);
    }
    session_ = (*created)["value"]["sessionId"].get<std::string>();
    // A script gets as long as a page on a busy machine may need; one that outlasts it ends as an error.
    const auto timeouts = request("POST", "/session/" + session_ + "/timeouts",
                                  {{"script", patient(std::chrono::seconds(60)).count()}});
    if (!timeouts || !(*timeouts)["value"].is_null()) {
      throw std::runtime_error("the driver took no script time-out: " + (timeouts ? timeouts->dump() : ""));
    }
  }

  // Runs `body` as an async function in the page; its resolved value, or {"error": text} when it rejected.
  nlohmann::json run(const std::string& body) {
    const std::string script =
        "const done = arguments[arguments.length - 1];\n(async () => {\n" + body +
        "\n})().then((value) => done({ value: value === undefined ? null : value }), "
        "(e) => done({ error: typeof e === 'string' ? e : String(e && e.message || e) }));";
    auto reply = request("POST", "/session/" + session_ + "/execute/async",
                         {{"script", script}, {"args", nlohmann::json::array()}});
    if (!reply) return {{"error", "no reply from the driver"}};
    const nlohmann::json& value = (*reply)["value"];
    if (value.is_object() && value.contains("error") && !value.contains("value") &&
        value["error"].is_string() && value.contains("message")) {
      // A WebDriver error: its code ("no such window", "script timeout") and its message.
      return {{"error", value["error"].get<std::string>() + ": " + value["message"].get<std::string>()}};
    }
    return value;
  }

  // invoke(name, args) through the page's transport.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return run("return await window.__BRINDLEMOOR__.invoke(" + nlohmann::json(name).dump() + ", " +
               args.dump() + ");");
  }

 private:
  std::optional<nlohmann::json> request(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) {
    const std::string text = body.dump();
    const int fd = ns_.run([this] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    if (fd < 0) return std::nullopt;
    // Longer than any script may run.
    timeval limit{static_cast<time_t>(patient(std::chrono::seconds(90)).count() / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string message =
        method + " " + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos) return std::nullopt;
    std::string payload = answer.substr(split + 4);
    if (answer.substr(0, split).find("chunked") != std::string::npos) payload = dechunk(payload);
    nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  static std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
      const auto eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      out += body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    return out;
  }

  const brindlemoor::testing::Netns& ns_;
  int port_;
  std::unique_ptr<Process> driver_;
  std::string session_;
};

}  // namespace brindlemoor::shell::testing
