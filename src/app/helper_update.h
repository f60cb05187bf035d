#pragma once
// Updates of a program installed from its Debian package, which only the privileged helper installs. The
// user's tray program downloads the release and hands its bytes to the helper over the helper's pipe
// (`send_package`); the helper (`PackageIntake`) takes them in order and within the announced size, checks
// the signature with the release key built into it, checks that the signed statement names this very offer
// and a version newer than its own, and that the bytes are this program's package for this machine, and only
// then installs those same bytes through dpkg (update/package_install.h).

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/helper_protocol.h"
#include "rt/error.h"
#include "sys/command.h"
#include "update/feed.h"

namespace brindlemoor::app {

struct App;

// What the helper's update commands are checked against: fixed when the helper is built or started, never
// taken from the tray program.
struct PackageIntakeConfig {
  std::string release_key;       // the minisign public key built into the program
  std::string current_version;   // the running program's: only a newer release is installed
  update::Platform platform;     // this machine
  bool packaged = false;         // this copy was installed from the Debian package
  std::filesystem::path folder;  // the root-only folder the package waits in for dpkg
};

class PackageIntake {
 public:
  PackageIntake(PackageIntakeConfig config, std::shared_ptr<sys::CommandRunner> runner);

  static bool handles(std::string_view command);

  // Runs one checked update request (see app/helper_protocol.h). A request out of turn, one that would go
  // past the announced size, a piece that is not base64, or a package that fails a check is refused and
  // drops the update under way; nothing is installed then. Safe to call from two threads: the end of an
  // update (its check and install) may run while the next requests are read; a second install while one runs
  // is refused.
  std::expected<nlohmann::ordered_json, std::string> handle(const HelperRequest& request);

  // For the helper's end: no install starts from now on, and one under way is waited for (dpkg runs to its
  // end in any case; the helper leaves only after it).
  void finish();

 private:
  struct Transfer {
    std::uint64_t size = 0;
    std::string signature;
    std::string version;
    std::string file;
    std::vector<std::uint8_t> bytes;
  };

  std::expected<nlohmann::ordered_json, std::string> begin(const nlohmann::json& args);
  std::expected<nlohmann::ordered_json, std::string> chunk(const nlohmann::json& args);
  std::expected<nlohmann::ordered_json, std::string> end();
  std::expected<void, std::string> check(const Transfer& transfer) const;

  PackageIntakeConfig config_;
  std::shared_ptr<sys::CommandRunner> runner_;
  std::optional<Transfer> transfer_;

  std::mutex transfer_mutex_;  // guards transfer_
  std::mutex install_mutex_;
  std::condition_variable install_done_;
  bool installing_ = false;  // guarded by install_mutex_
  bool finished_ = false;    // guarded by install_mutex_
};

// What the feed offered with a package: its signature, the version it announced and the package's file name.
struct PackageOffer {
  std::string signature;
  std::string version;
  std::string file;
};

// The tray program's side: hands `package` to the helper (starting it first when none runs, which may bring
// the administrator prompt) and waits for its verdict. A helper started only for this is ended afterwards.
Result<void> install_through_helper(const App& app, const PackageOffer& offer,
                                    std::span<const std::uint8_t> package);

}  // namespace brindlemoor::app
