#pragma once
// The updater: asks the release feed whether a newer release exists, downloads its package with progress
// events, verifies it (the signature against the built-in public key, what the signature says it signs
// against the feed's offer, and the package's kind against this machine) and installs it: a program file in
// place of the running program's file, a Debian package through the package installer it is given. Every
// step blocks its thread; the shell runs them off the UI thread.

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
#include "update/statement.h"

namespace brindlemoor::update {

// The updater's part of the built-in configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  // The most a package download may hold when the feed does not give the package's size.
  std::uint64_t max_package_size = largest_download;

  // From the configuration's "plugins" → "updater" object; missing or mistyped keys keep their defaults.
  static UpdaterConfig from_json(const nlohmann::json& updater);
};

inline constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view no_valid_release = "Could not fetch a valid release JSON from the remote";
// The most a feed's answer may hold.
inline constexpr std::uint64_t largest_manifest = std::uint64_t{1} << 20;

// A release that the feed offers and that is newer than the running program.
struct Update {
  std::string current_version;
  std::string version;  // as the feed wrote it
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
  nlohmann::json raw;
  // The package's length as the feed gives it.
  std::optional<std::uint64_t> size;
};

// Installs a verified Debian package (the bytes of `update`); on a packaged install this is the privileged
// helper's dpkg run.
using PackageInstaller =
    std::function<Result<void>(const Update& update, std::span<const std::uint8_t> package)>;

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

  // The package's bytes, verified. Events go to `events` in order; "Finished" once every byte is in. The
  // download may hold the feed's "size" of the package, or `max_package_size` when the feed gives none;
  // past that it stops with an error, as it does at once when the server announces more.
  Result<std::vector<std::uint8_t>> download(const Update& update, std::chrono::milliseconds timeout,
                                             const DownloadEvents& events);

  // Checks the signature of `bytes` for `update` with the built-in key, that the signed statement names
  // this offer (its file name, version, this platform's key and bundle type; see `check_statement`) and that
  // the bytes are the kind of package this bundle type installs (`check_artifact`).
  Result<void> verify(const Update& update, std::span<const std::uint8_t> bytes) const;

  // Verifies `bytes`, then puts a program file in place of the program, or hands a Debian package to the
  // package installer (an error when there is none).
  Result<void> install(const Update& update, std::span<const std::uint8_t> bytes);

  // Set before the updater is used.
  void install_packages_with(PackageInstaller installer) { package_installer_ = std::move(installer); }

  const Platform& platform() const { return platform_; }

 private:
  Result<std::optional<Update>> ask(const std::string& url, std::chrono::milliseconds timeout,
                                    bool& malformed);

  UpdaterConfig config_;
  Platform platform_;
  std::shared_ptr<Fetcher> fetcher_;
  std::filesystem::path executable_;
  std::stop_token stop_;
  PackageInstaller package_installer_;
};

}  // namespace brindlemoor::update
