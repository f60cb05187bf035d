#pragma once
// The updater: asks the release feed whether a newer release exists, downloads its package with progress
// events, verifies the package's signature against the built-in public key and installs it over the running
// program's file. Every step blocks its thread; the shell runs them off the UI thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "rt/error.h"
#include "update/feed.h"
#include "update/fetch.h"

namespace brindlemoor::update {

// The updater's part of the built-in configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;

  // From the configuration's "plugins" → "updater" object; missing or mistyped keys keep their defaults.
  static UpdaterConfig from_json(const nlohmann::json& updater);
};

inline constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view no_valid_release = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view unsigned_version =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// "The update was signed for version {} but the update endpoint announced version {}. …"
std::string signed_for_other_version(std::string_view signed_version, std::string_view announced);

// A release that the feed offers and that is newer than the running program.
struct Update {
  std::string current_version;
  std::string version;  // as the feed wrote it
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
  nlohmann::json raw;
};

// One event of a download, as the page receives it: {"event": "Started", "data": {"contentLength": n|null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
using DownloadEvents = std::function<void(const nlohmann::json& event)>;

class Updater {
 public:
  // `executable` is the program file that an install replaces (the path saved at start). Once `stop` is
  // requested (the program is ending), a check or download under way ends with an error of kind `cancelled`
  // and nothing is installed.
  Updater(UpdaterConfig config, Platform platform, std::shared_ptr<Fetcher> fetcher,
          std::filesystem::path executable, std::stop_token stop = {});

  // Asks the feed addresses in order, within `timeout` in all; none when nothing newer is offered.
  Result<std::optional<Update>> check(std::chrono::milliseconds timeout);

  // The package's bytes, verified. Events go to `events` in order; "Finished" once every byte is in.
  Result<std::vector<std::uint8_t>> download(const Update& update, std::chrono::milliseconds timeout,
                                             const DownloadEvents& events);

  // Checks the signature of `bytes` for `update` (and the version it names) with the built-in key.
  Result<void> verify(const Update& update, std::span<const std::uint8_t> bytes) const;

  // Verifies `bytes` and puts them in place of the program file.
  Result<void> install(const Update& update, std::span<const std::uint8_t> bytes);

  const Platform& platform() const { return platform_; }

 private:
  Result<std::optional<Update>> ask(const std::string& url, std::chrono::milliseconds timeout,
                                    bool& malformed);

  UpdaterConfig config_;
  Platform platform_;
  std::shared_ptr<Fetcher> fetcher_;
  std::filesystem::path executable_;
  std::stop_token stop_;
};

}  // namespace brindlemoor::update
