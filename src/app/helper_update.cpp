/*
 * Takes an update package in pieces inside the helper and installs it, and on the tray side sends
 * a package to the helper in those pieces. PackageIntake keeps at most one transfer, under
 * transfer_mutex_. begin records what was announced, chunk appends decoded pieces that must arrive
 * at exactly the next offset, and end takes the transfer out, checks it, and then runs the Debian
 * install outside that lock. install_mutex_ guards the installing_ and finished_ flags, and finish
 * blocks until a running install is done. install_through_helper starts the helper if needed,
 * sends begin, each piece and end, and waits for the last answer.
 */
#include "app/helper_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/elevation.h"
#include "app/shell.h"
#include "log/log.h"
#include "update/artifact.h"
#include "update/base64.h"
#include "update/package_install.h"
#include "update/signature.h"
#include "update/statement.h"
#include "update/version.h"

namespace brindlemoor::app {

namespace {

constexpr std::string_view log_target = "brindlemoor_lib::app::helper";
// The time passed to quit for a helper that was started only for the update.
constexpr std::chrono::seconds quit_limit{6};

using Reply = std::expected<nlohmann::ordered_json, std::string>;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

PackageIntake::PackageIntake(PackageIntakeConfig config, std::shared_ptr<sys::CommandRunner> runner)
    : config_(std::move(config)), runner_(std::move(runner)) {}

// True only for the three update commands; quit and the page's commands give false.
bool PackageIntake::handles(std::string_view command) {
  return command == update_begin_command || command == update_chunk_command || command == update_end_command;
}

// begin and chunk hold transfer_mutex_ for their whole run. end takes that lock itself, so that it
// can release it before the long install.
Reply PackageIntake::handle(const HelperRequest& request) {
  if (request.command == update_begin_command) {
    std::lock_guard lock(transfer_mutex_);
    return begin(request.args);
  }
  if (request.command == update_chunk_command) {
    std::lock_guard lock(transfer_mutex_);
    return chunk(request.args);
  }
  if (request.command == update_end_command) return end();
  return refuse("invalid message: unknown command");
}

Reply PackageIntake::begin(const nlohmann::json& args) {
  // A new update replaces one left unfinished.
  transfer_.reset();
  // The unfinished transfer is dropped even when this copy is not packaged, so this refusal also
  // leaves no transfer behind.
  if (!config_.packaged) {
    return refuse("this copy of Brindlemoor was not installed from its Debian package");
  }
  Transfer transfer;
  // These reads rely on update_begin_args having checked the arguments: size lies from 1 to
  // 268435456, and each text is non-empty and within its bound.
  transfer.size = args["size"].get<std::uint64_t>();
  transfer.signature = args["signature"].get<std::string>();
  transfer.version = args["version"].get<std::string>();
  transfer.file = args["file"].get<std::string>();
  // Reserving the announced size up front means the appends never reallocate; at most 256 MiB is
  // reserved.
  transfer.bytes.reserve(transfer.size);
  transfer_ = std::move(transfer);
  return nlohmann::ordered_json(nullptr);
}

Reply PackageIntake::chunk(const nlohmann::json& args) {
  // Every refusal below also drops the transfer, so after any failure the sender must start again
  // with update_begin.
  if (!transfer_) return refuse("the update's bytes came before its start");
  const auto offset = args["offset"].get<std::uint64_t>();
  const std::size_t received = transfer_->bytes.size();
  // Pieces must arrive back to back. With 8192 bytes received, the next offset must be exactly
  // 8192.
  if (offset != received) {
    transfer_.reset();
    return refuse(
        fmt::format("the update's bytes came out of order: at {} where {} was next", offset, received));
  }
  std::optional<std::vector<std::uint8_t>> piece =
      update::decode_base64(args["data"].get_ref<const std::string&>());
  // A piece is refused when decoding fails, when it decodes to nothing, or when it is over 8192
  // bytes.
  if (!piece || piece->empty() || piece->size() > max_update_chunk) {
    transfer_.reset();
    return refuse(fmt::format("a piece of the update is not base64 of 1 to {} bytes", max_update_chunk));
  }
  // The test subtracts from the announced size, so no sum can overflow. Received never exceeds
  // size, because every accepted piece passed this test. For example, size 10000 with 8192
  // received leaves 1808, so a second full piece is refused.
  if (piece->size() > transfer_->size - received) {
    const std::uint64_t size = transfer_->size;
    transfer_.reset();
    return refuse(fmt::format("the update brought more than the {} bytes it announced", size));
  }
  transfer_->bytes.insert(transfer_->bytes.end(), piece->begin(), piece->end());
  return nlohmann::ordered_json(nullptr);
}

Reply PackageIntake::end() {
  // The transfer is moved out and the lock released before the check and the install. A new begin
  // or chunk then waits only briefly, and a second update_end finds no transfer.
  std::unique_lock transfer_lock(transfer_mutex_);
  if (!transfer_) return refuse("the update ended before its start");
  Transfer transfer = std::move(*transfer_);
  transfer_.reset();
  transfer_lock.unlock();
  // The partial bytes are already gone, so a short transfer has to be sent again from its start.
  if (transfer.bytes.size() != transfer.size) {
    return refuse(fmt::format("the update ended after {} of the {} bytes it announced", transfer.bytes.size(),
                              transfer.size));
  }
  if (auto checked = check(transfer); !checked) return std::unexpected(std::move(checked.error()));
  {
    // finished_ is tested first, so no install starts once finish has run. installing_ makes a
    // concurrent end refuse instead of waiting.
    std::lock_guard lock(install_mutex_);
    if (finished_) return refuse("the helper is ending: the update was not installed");
    if (installing_) return refuse("another update is being installed");
    installing_ = true;
  }
  Result<void> installed =
      update::install_debian_package(transfer.bytes, config_.folder, config_.platform.arch, *runner_);
  {
    std::lock_guard lock(install_mutex_);
    installing_ = false;
  }
  // Sent after installing_ is cleared under the lock, which wakes a finish that is waiting for
  // this install.
  install_done_.notify_all();
  if (!installed) {
    BM_WARN(log_target, "the update to {} was not installed: {}", transfer.version,
            installed.error().message());
    return refuse(installed.error().message());
  }
  BM_INFO(log_target, "installed release {} as a package", transfer.version);
  return nlohmann::ordered_json(nullptr);
}

// Marks the intake finished so that later ends refuse, then blocks until no install runs. It
// returns at once when none is running.
void PackageIntake::finish() {
  std::unique_lock lock(install_mutex_);
  finished_ = true;
  if (installing_) BM_INFO(log_target, "waiting for dpkg to finish the update");
  install_done_.wait(lock, [this] { return !installing_; });
}

std::expected<void, std::string> PackageIntake::check(const Transfer& transfer) const {
  const auto message = [](const Error& error) { return std::unexpected(error.message()); };
  // The steps stop at the first failure, in this order: key, signature, signature over the bytes,
  // signed statement, installed version, artifact.
  auto key = update::PublicKey::parse(config_.release_key);
  if (!key) return message(key.error());
  auto signature = update::Signature::parse(transfer.signature);
  if (!signature) return message(signature.error());
  if (auto verified = update::verify(*key, *signature, transfer.bytes); !verified)
    return message(verified.error());
  // Only now does the trusted comment say anything: it must name this offer, for this machine's package.
  const update::OfferedRelease offered{transfer.file, transfer.version, config_.platform.key(),
                                       std::string(update::bundle_deb)};
  if (auto bound =
          update::check_statement(update::SignedStatement::parse(signature->trusted_comment), offered);
      !bound) {
    return message(bound.error());
  }
  // A release signed long ago stays signed: an older one would take back what a newer one mended. What
  // counts is what dpkg has installed (an update this helper installed earlier included), and never less
  // than the running program.
  Result<std::string> installed = update::installed_package_version(update::package_name, *runner_);
  if (!installed) return message(installed.error());
  const auto version = update::Version::parse(transfer.version);
  const auto running = update::Version::parse(config_.current_version);
  const auto on_disk = update::Version::parse(*installed);
  // Both versions must parse. The error names the one that did not, and dpkg's text when the
  // running version parses.
  if (!running || !on_disk) {
    return refuse(fmt::format("the installed version {} can't be compared",
                              running ? *installed : config_.current_version));
  }
  const update::Version& newest = std::max(*running, *on_disk);
  // Only a strictly newer release passes. An offered version that does not parse, or one equal to
  // the newest, is refused.
  if (!version || !(*version > newest)) {
    return refuse(fmt::format("the update to {} is not newer than the installed {}", transfer.version,
                              newest.to_string()));
  }
  // The package's contents are checked last, against the Debian bundle kind and this machine's
  // architecture.
  if (auto artifact = update::check_artifact(transfer.bytes, update::bundle_deb, config_.platform.arch);
      !artifact) {
    return message(artifact.error());
  }
  return {};
}

// -----------------------------------------------------------------------------------------------------------------

namespace {

// The answers to a stream of requests: the first refusal, and whether the last one has come.
class Answers {
 public:
  // A callback records a refusal only when none has been recorded yet, so later errors are
  // dropped. Only the callback made with `last` set marks the stream done.
  HelperReplyFn expect(bool last) {
    return [this, last](Reply reply) {
      std::lock_guard lock(mutex_);
      if (!reply && !refusal_) refusal_ = std::move(reply.error());
      if (last) done_ = true;
      changed_.notify_all();
    };
  }
  // send_to polls this between pieces, so sending stops soon after the first refusal.
  bool refused() {
    std::lock_guard lock(mutex_);
    return refusal_.has_value();
  }
  // Waits for the last answer; the helper answers every request, or its end answers them for it.
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return refusal_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> refusal_;
  bool done_ = false;
};

std::optional<std::string> send_to(HelperLink& helper, const PackageOffer& offer,
                                   std::span<const std::uint8_t> package) {
  // `answers` outlives every callback: the wait below returns only after the helper answered the last
  // request, and the helper answers in order.
  Answers answers;
  // Announces the package's byte count together with the offer's signature, version and file;
  // begin stores these for check.
  helper.call(update_begin_command,
              {{"size", package.size()},
               {"signature", offer.signature},
               {"version", offer.version},
               {"file", offer.file}},
              answers.expect(false));
  // Pieces go at offsets 0, 8192, 16384 and so on. A package of 20000 bytes goes as 8192, 8192 and
  // 3616 bytes.
  for (std::size_t offset = 0; offset < package.size() && !answers.refused(); offset += max_update_chunk) {
    const auto piece = package.subspan(offset, std::min(max_update_chunk, package.size() - offset));
    helper.call(update_chunk_command, {{"offset", offset}, {"data", update::encode_base64(piece)}},
                answers.expect(false));
  }
  // Sent even after a refusal, so that wait always has a last answer to return on.
  helper.call(update_end_command, nlohmann::json::object(), answers.expect(true));
  return answers.wait();
}

}  // namespace

Result<void> install_through_helper(const App& app, const PackageOffer& offer,
                                    std::span<const std::uint8_t> package) {
  // Without an elevation object there is no helper, so installing is unsupported.
  if (!app.elevation)
    return fail(ErrorKind::unsupported, "there is no administrator helper to install updates");
  // This is read before ensure_started, so that only a helper started here is stopped afterwards.
  const bool was_running = app.elevation->helper() != nullptr;
  Result<std::shared_ptr<HelperLink>> helper = app.elevation->ensure_started(app);
  if (!helper) return fail(helper.error());
  const std::optional<std::string> refusal = send_to(**helper, offer, package);
  // A helper that was started for the update alone has no engine to run.
  if (!was_running) (*helper)->quit(quit_limit);
  // The first refusal from any request becomes the error, including one from the install itself.
  if (refusal) return fail(ErrorKind::other, *refusal);
  return {};
}

}  // namespace brindlemoor::app
