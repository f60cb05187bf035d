/*
 * Finds, fetches, checks and installs a newer release of the running program. `check` builds every
 * feed address from the platform and requires https before it sends any request, then tries the
 * feeds in order under one shared deadline, calling `ask` for each. `ask` fetches one manifest,
 * compares its version with the running one and picks this platform's release. `download` streams
 * the package through the caller's event callback and then runs `verify`. `install` runs `verify`
 * again before it hands the bytes to the package installer or replaces `executable_`. Every fetch
 * is given the same `stop_` token, so a requested stop reaches whichever step is running.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include "log/log.h"
#include "sys/program.h"
#include "update/artifact.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/version.h"

namespace brindlemoor::update {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::update";

using Clock = std::chrono::steady_clock;

// Turns one of the header's fixed messages into an error; the kind is `other` unless the caller
// names one.
std::unexpected<Error> failure(std::string_view text, ErrorKind kind = ErrorKind::other) {
  return fail(kind, std::string(text));
}

}  // namespace

// Keys that are missing or of the wrong type leave the defaults. Array elements that are not
// strings are skipped one by one, so ["a", 3, "b"] gives two endpoints.
UpdaterConfig UpdaterConfig::from_json(const nlohmann::json& updater) {
  UpdaterConfig config;
  if (!updater.is_object()) return config;
  if (const auto endpoints = updater.find("endpoints"); endpoints != updater.end() && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) config.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (const auto pubkey = updater.find("pubkey"); pubkey != updater.end() && pubkey->is_string()) {
    config.pubkey = pubkey->get<std::string>();
  }
  if (const auto require = updater.find("requireSignedVersion");
      require != updater.end() && require->is_boolean()) {
    config.require_signed_version = require->get<bool>();
  }
  return config;
}

Updater::Updater(UpdaterConfig config, Platform platform, std::shared_ptr<Fetcher> fetcher,
                 std::filesystem::path executable, std::stop_token stop)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      fetcher_(std::move(fetcher)),
      executable_(std::move(executable)),
      stop_(std::move(stop)) {}

Result<std::optional<Update>> Updater::check(std::chrono::milliseconds timeout) {
  // All addresses are built and checked first, so one plain-http endpoint fails the whole check
  // before any feed is contacted.
  if (config_.endpoints.empty()) return failure(no_endpoints, ErrorKind::invalid_input);
  std::vector<std::string> urls;
  for (const auto& endpoint : config_.endpoints) {
    urls.push_back(fill_placeholders(endpoint, platform_));
    if (!is_https(urls.back())) return failure(insecure_endpoint, ErrorKind::invalid_input);
  }

  // Each feed gets only the time that is left. With a 10000 ms timeout and a first feed that fails
  // after 7000 ms, the second feed gets about 3000 ms.
  const auto deadline = Clock::now() + timeout;
  std::optional<Error> last;
  bool malformed = false;
  for (const auto& url : urls) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the budget is spent, the remaining feeds are never tried and the timeout becomes the
    // error to report.
    if (left.count() <= 0) {
      last =
          Error(ErrorKind::timed_out, fmt::format("the update check timed out after {} ms", timeout.count()));
      break;
    }
    // `ask` resets `malformed` at its start, so after the loop the flag describes only the last
    // feed that was asked.
    auto answer = ask(url, left, malformed);
    // An answer of "nothing newer" (an empty optional) counts as success and ends the loop. A
    // cancellation is returned at once because the stop token stays requested, so the next feed
    // would be cancelled too.
    if (answer || answer.error().kind() == ErrorKind::cancelled) return answer;
    BM_WARN(log_target, "update feed {} gave no release: {}", url, answer.error().message());
    last = std::move(answer.error());
  }
  // An answer that is not a release manifest at all is reported as such; a feed that could not be reached, or
  // a manifest that names no release for this platform, with its own cause.
  if (malformed || !last) return failure(no_valid_release);
  return fail(std::move(*last));
}

Result<std::optional<Update>> Updater::ask(const std::string& url, std::chrono::milliseconds timeout,
                                           bool& malformed) {
  std::string body;
  FetchHandlers handlers;
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    body.append(chunk.begin(), chunk.end());
    return {};
  };
  // Cleared before the fetch so that a network failure never leaves the flag set by an earlier
  // feed.
  malformed = false;
  // The manifest body is capped at `largest_manifest` (1 MiB) while it is fetched.
  if (auto fetched = fetcher_->get({url, timeout, stop_, largest_manifest}, handlers); !fetched) {
    return fail(fetched.error());
  }

  auto manifest = parse_manifest(body);
  if (!manifest) {
    // The parser's own flag decides whether `check` reports the generic invalid-release message or
    // this error's text.
    malformed = manifest.error().malformed;
    return fail(ErrorKind::invalid_input, manifest.error().message);
  }
  const auto current = Version::parse(platform_.current_version);
  // If the running version does not parse, this test is skipped and any release offered counts as
  // newer. With current "1.4.0", a feed version of "1.4.0" gives none, while "1.5.0-rc.1" is
  // offered.
  if (current && !(manifest->version > *current)) return std::nullopt;

  const std::vector<std::string> keys{platform_.key()};
  auto release = release_for(*manifest, keys);
  if (!release) return fail(ErrorKind::not_found, release.error());
  if (!is_https(release->url)) {
    return fail(ErrorKind::invalid_input,
                "the release's download address must use a secure protocol like `https`");
  }
  // Only a size the feed states is checked here. A release with no size passes, and the download
  // then stops at `max_package_size`.
  if (release->size && *release->size > config_.max_package_size) {
    return fail(
        ErrorKind::invalid_input,
        fmt::format("the release's package of {} bytes is larger than the {} bytes an update may have",
                    *release->size, config_.max_package_size));
  }
  // Stores the version as the feed wrote it (`version_text`), not in the parsed form, and the
  // running version as the platform gave it.
  return Update{platform_.current_version, manifest->version_text, manifest->notes,
                manifest->pub_date,        release->url,           release->signature,
                std::move(manifest->raw),  release->size};
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update, std::chrono::milliseconds timeout,
                                                    const DownloadEvents& events) {
  // What the server announces is a claim; only the feed's size (itself bounded) is worth reserving for.
  const std::uint64_t limit = update.size.value_or(config_.max_package_size);
  std::vector<std::uint8_t> bytes;
  // The reserve depends on the feed's size and is capped by the same bound that `ask` enforced.
  if (update.size && *update.size <= config_.max_package_size) bytes.reserve(*update.size);
  FetchHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> length) -> Result<void> {
    nlohmann::json data;
    // A server that announces no length is reported to the page as a null `contentLength`.
    data["contentLength"] = length ? nlohmann::json(*length) : nlohmann::json(nullptr);
    events({{"event", "Started"}, {"data", std::move(data)}});
    return {};
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    events({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return {};
  };
  // `limit` is the fetcher's cap: the feed's size when it gives one, otherwise `max_package_size`.
  if (auto fetched = fetcher_->get({update.download_url, timeout, stop_, limit}, handlers); !fetched) {
    return fail(fetched.error());
  }
  // The length must match exactly. A transfer that stops after 900 of 1000 announced bytes fails
  // here, before "Finished" is sent.
  if (update.size && bytes.size() != *update.size) {
    return fail(ErrorKind::invalid_input, fmt::format("the download ended after {} of the release's {} bytes",
                                                      bytes.size(), *update.size));
  }
  // "Finished" is sent before verification, so the page can receive it and still see `download`
  // fail on the signature or package checks.
  events({{"event", "Finished"}});
  BM_INFO(log_target, "downloaded {} bytes of release {}", bytes.size(), update.version);
  // A package that will not install is refused now, before the engine is stopped for it.
  if (auto verified = verify(update, bytes); !verified) return fail(verified.error());
  return bytes;
}

Result<void> Updater::verify(const Update& update, std::span<const std::uint8_t> bytes) const {
  // The checks run in order: parse the key, parse the signature, check the signature against the
  // bytes, and only then trust the statement and inspect the artifact.
  auto key = PublicKey::parse(config_.pubkey);
  if (!key) return fail(key.error());
  auto signature = Signature::parse(update.signature);
  if (!signature) return fail(signature.error());
  if (auto verified = update::verify(*key, *signature, bytes); !verified) return verified;
  // Only a verified trusted comment says anything about what was signed.
  const OfferedRelease offered{file_name_of(update.download_url), update.version, platform_.key(),
                               platform_.bundle_type};
  // The config's `require_signed_version` is passed on to `check_statement`, which decides what a
  // statement without a version means.
  if (auto bound = check_statement(SignedStatement::parse(signature->trusted_comment), offered,
                                   config_.require_signed_version);
      !bound) {
    return bound;
  }
  return check_artifact(bytes, platform_.bundle_type, platform_.arch);
}

Result<void> Updater::install(const Update& update, std::span<const std::uint8_t> bytes) {
  // Verified again even after `download`, so bytes from any caller are checked before anything is
  // replaced.
  if (auto verified = verify(update, bytes); !verified) return verified;
  // Debian installs never touch `executable_`. Without an installer they end with `unsupported`.
  if (platform_.bundle_type == bundle_deb) {
    if (!package_installer_) {
      return fail(
          ErrorKind::unsupported,
          "this copy of Brindlemoor was installed from a Debian package and is updated by the package "
          "manager");
    }
    if (auto installed = package_installer_(update, bytes); !installed) return installed;
    BM_INFO(log_target, "installed release {} as a package", update.version);
    return {};
  }
  // Every other bundle type replaces the program file at the path given at construction.
  if (auto replaced = sys::replace_program_file(executable_, bytes); !replaced) return replaced;
  BM_INFO(log_target, "installed release {} at {}", update.version, executable_.string());
  return {};
}

}  // namespace brindlemoor::update
