#pragma once
// The updater's commands as the page calls them, with their named arguments and replies as JSON:
//   check {timeout?} -> null or {rid, currentVersion, version, date, body, rawJson}
//   download {rid, timeout?} + events -> the package's resource id
//   install {updateRid, bytesRid} -> null
//   close {rid} -> null (the shell's resource release)
// Errors are the texts the page shows (through its failure classes).

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "rt/error.h"
#include "update/resources.h"
#include "update/updater.h"

namespace brindlemoor::update {

class UpdaterCommands {
 public:
  static constexpr std::chrono::milliseconds default_check_timeout{30000};
  static constexpr std::chrono::milliseconds default_download_timeout{600000};
  // A time limit the page may ask for: a day.
  static constexpr std::chrono::milliseconds longest_time_limit{86400000};

  explicit UpdaterCommands(std::shared_ptr<Updater> updater) : updater_(std::move(updater)) {}

  Result<nlohmann::json> check(const nlohmann::json& args);
  Result<nlohmann::json> download(const nlohmann::json& args, const DownloadEvents& events);
  Result<nlohmann::json> install(const nlohmann::json& args);
  Result<nlohmann::json> close(const nlohmann::json& args);

  const Resources& resources() const { return resources_; }

 private:
  std::shared_ptr<Updater> updater_;
  Resources resources_;
};

}  // namespace brindlemoor::update
