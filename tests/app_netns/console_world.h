#pragma once
// The program in console mode inside a test's client namespace: two uplinks into a world whose hosts answer
// the health probes and serve HTTP and echo, and a scratch folder that holds the program's configuration, its
// runtime folder and its private /run and /etc views (scripts/netns-run.sh), so that nothing of the machine's
// own configuration is touched.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/netns.h"
#include "support/program_start.h"
#include "support/servers.h"
#include "support/temp_folder.h"

namespace brindlemoor::app::testing {

using brindlemoor::testing::eventually;
using brindlemoor::testing::patient;
using brindlemoor::testing::Process;
using brindlemoor::testing::Server;
using brindlemoor::testing::ServerHost;
using brindlemoor::testing::Topology;
using brindlemoor::testing::TopologyOptions;
using namespace std::chrono_literals;

inline constexpr const char* program_path = BM_PROGRAM;
inline constexpr const char* netns_run = BM_NETNS_RUN;
inline constexpr std::uint64_t large_body = 1ull << 30;

// Splits the program's standard output into its status records; a partial last line is left out.
inline std::vector<nlohmann::json> status_records(const std::string& output) {
  std::vector<nlohmann::json> records;
  std::size_t start = 0;
  for (std::size_t end = output.find('\n'); end != std::string::npos; end = output.find('\n', start)) {
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

inline const nlohmann::json* link_row(const nlohmann::json& status, std::string_view id) {
  for (const nlohmann::json& row : status["links"]) {
    if (row["id"] == id) return &row;
  }
  return nullptr;
}

class ConsoleWorld {
 public:
  explicit ConsoleWorld(std::string tag)
      : topology(TopologyOptions{std::move(tag), 2, true}), servers(topology.world()) {
    for (std::string_view probe : {brindlemoor::testing::probe4_a, brindlemoor::testing::probe4_b,
                                   brindlemoor::testing::probe6_a, brindlemoor::testing::probe6_b}) {
      servers.tcp_sink(probe, 443);
    }
    http = std::make_unique<Server>(servers.http(brindlemoor::testing::server4, 80, large_body));
    brindlemoor::testing::make_program_folders(scratch.path());
    for (int k = 1; k <= 2; ++k) {
      if (!topology.wait_for_operstate(k, {"up"}))
        throw std::runtime_error(fmt::format("uplink {} is not up", k));
    }
  }

  std::filesystem::path config() const { return scratch / "config"; }
  std::filesystem::path stderr_path(int run) const { return scratch / ("stderr-" + std::to_string(run)); }
  std::string stderr_text(int run) const { return brindlemoor::testing::read_text(stderr_path(run)); }

  // Starts `brindlemoor --headless --config <config>` (with `args` replacing those two when given) in the
  // client namespace, its standard error into stderr_path(run). `prefix` runs before the program (e.g. to
  // drop rights).
  std::unique_ptr<Process> start(int run, std::vector<std::string> args = {},
                                 std::vector<std::string> prefix = {}) const {
    if (args.empty()) args = {"--headless", "--config", config().string()};
    std::vector<std::string> command = std::move(prefix);
    command.push_back(program_path);
    command.insert(command.end(), args.begin(), args.end());
    const auto argv = brindlemoor::testing::program_argv(
        {netns_run, topology.client().name(), scratch.path(), stderr_path(run)}, {}, command);
    return std::make_unique<Process>(argv);
  }

  // Waits until a status record satisfies `done`; that record, or none after `timeout` (stretched by how busy
  // the machine is) or once the program has ended.
  template <class Pred>
  static std::optional<nlohmann::json> wait_for_status(Process& program, Pred done,
                                                       std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patient(timeout);
    std::size_t seen = 0;
    for (;;) {
      const std::vector<nlohmann::json> records = status_records(program.output());
      for (; seen < records.size(); ++seen) {
        if (done(records[seen])) return records[seen];
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      // Reads whatever arrives for a moment (the text never comes).
      program.wait_for_output("\x01", 200ms);
      if (program.wait(0ms)) {
        const std::vector<nlohmann::json> last = status_records(program.output());
        for (; seen < last.size(); ++seen) {
          if (done(last[seen])) return last[seen];
        }
        return std::nullopt;
      }
    }
  }

  // The engine is on and both links passed their probe: flows can go either way.
  static bool ready(const nlohmann::json& status) {
    const nlohmann::json* up1 = link_row(status, "up1");
    const nlohmann::json* up2 = link_row(status, "up2");
    return status["on"] == true && up1 && up2 && (*up1)["health"] == "up" && (*up2)["health"] == "up";
  }

  // The four capture routes of the adapter, as `ip route` shows them in the client namespace.
  std::string capture_routes() const {
    std::string found;
    for (const char* family : {"-4", "-6"}) {
      found += topology.client().exec({"ip", family, "route", "show"}).output;
    }
    std::string routes;
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "::/1", "8000::/1"}) {
      if (found.find(prefix) != std::string::npos) routes += std::string(prefix) + " ";
    }
    return routes;
  }

  Topology topology;
  ServerHost servers;
  std::unique_ptr<Server> http;
  brindlemoor::testing::TempFolder scratch;
};

}  // namespace brindlemoor::app::testing
