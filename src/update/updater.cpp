#include "update/updater.h"

#include <fmt/format.h>

#include "log/log.h"
#include "sys/program.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/version.h"

namespace brindlemoor::update {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::update";

using Clock = std::chrono::steady_clock;

std::unexpected<Error> failure(std::string_view text, ErrorKind kind = ErrorKind::other) {
  return fail(kind, std::string(text));
}

bool same_version(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto va = Version::parse(a);
  const auto vb = Version::parse(b);
  return va && vb && va->to_string() == vb->to_string();
}

}  // namespace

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

std::string signed_for_other_version(std::string_view signed_version, std::string_view announced) {
  return fmt::format(
      "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
      "response "
      "may have been tampered with to force installing a different release.",
      signed_version, announced);
}

Updater::Updater(UpdaterConfig config, Platform platform, std::shared_ptr<Fetcher> fetcher,
                 std::filesystem::path executable, std::stop_token stop)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      fetcher_(std::move(fetcher)),
      executable_(std::move(executable)),
      stop_(std::move(stop)) {}

Result<std::optional<Update>> Updater::check(std::chrono::milliseconds timeout) {
  if (config_.endpoints.empty()) return failure(no_endpoints, ErrorKind::invalid_input);
  std::vector<std::string> urls;
  for (const auto& endpoint : config_.endpoints) {
    urls.push_back(fill_placeholders(endpoint, platform_));
    if (!is_https(urls.back())) return failure(insecure_endpoint, ErrorKind::invalid_input);
  }

  const auto deadline = Clock::now() + timeout;
  std::optional<Error> last;
  bool malformed = false;
  for (const auto& url : urls) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      last =
          Error(ErrorKind::timed_out, fmt::format("the update check timed out after {} ms", timeout.count()));
      break;
    }
    auto answer = ask(url, left, malformed);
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
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) { body.append(chunk.begin(), chunk.end()); };
  malformed = false;
  if (auto fetched = fetcher_->get({url, timeout, stop_}, handlers); !fetched) return fail(fetched.error());

  auto manifest = parse_manifest(body);
  if (!manifest) {
    malformed = manifest.error().malformed;
    return fail(ErrorKind::invalid_input, manifest.error().message);
  }
  const auto current = Version::parse(platform_.current_version);
  if (current && !(manifest->version > *current)) return std::nullopt;

  const std::vector<std::string> keys{platform_.key()};
  auto release = release_for(*manifest, keys);
  if (!release) return fail(ErrorKind::not_found, release.error());
  if (!is_https(release->url)) {
    return fail(ErrorKind::invalid_input,
                "the release's download address must use a secure protocol like `https`");
  }
  return Update{platform_.current_version, manifest->version_text, manifest->notes,
                manifest->pub_date,        release->url,           release->signature,
                std::move(manifest->raw)};
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update, std::chrono::milliseconds timeout,
                                                    const DownloadEvents& events) {
  std::vector<std::uint8_t> bytes;
  FetchHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> length) {
    nlohmann::json data;
    data["contentLength"] = length ? nlohmann::json(*length) : nlohmann::json(nullptr);
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    events({{"event", "Started"}, {"data", std::move(data)}});
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    events({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
  };
  if (auto fetched = fetcher_->get({update.download_url, timeout, stop_}, handlers); !fetched) {
    return fail(fetched.error());
  }
  events({{"event", "Finished"}});
  BM_INFO(log_target, "downloaded {} bytes of release {}", bytes.size(), update.version);
  // A package that will not install is refused now, before the engine is stopped for it.
  if (auto verified = verify(update, bytes); !verified) return fail(verified.error());
  return bytes;
}

Result<void> Updater::verify(const Update& update, std::span<const std::uint8_t> bytes) const {
  auto key = PublicKey::parse(config_.pubkey);
  if (!key) return fail(key.error());
  auto signature = Signature::parse(update.signature);
  if (!signature) return fail(signature.error());
  if (auto verified = update::verify(*key, *signature, bytes); !verified) return verified;
  // Only a verified trusted comment says anything about the version.
  if (config_.require_signed_version) {
    const auto signed_as = signed_version(signature->trusted_comment);
    if (!signed_as) return failure(unsigned_version, ErrorKind::invalid_input);
    if (!same_version(*signed_as, update.version)) {
      return fail(ErrorKind::invalid_input, signed_for_other_version(*signed_as, update.version));
    }
  }
  return {};
}

Result<void> Updater::install(const Update& update, std::span<const std::uint8_t> bytes) {
  if (auto verified = verify(update, bytes); !verified) return verified;
  if (auto replaced = sys::replace_program_file(executable_, bytes); !replaced) return replaced;
  BM_INFO(log_target, "installed release {} at {}", update.version, executable_.string());
  return {};
}

}  // namespace brindlemoor::update
