// The updater against a real HTTPS feed on loopback.

#include "update/updater.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>

#include "support/temp_folder.h"
#include "sys/fd.h"
#include "update/artifact.h"
#include "update/commands.h"
#include "update/https_feed.h"
#include "update/plugin.h"
#include "update/signing.h"

namespace brindlemoor::update {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::HttpsFeed;
using testing::SigningKey;
using ::testing::StartsWith;
using testing::TempFolder;

// A shell script printing "old", so run_output shows whether an install took place.
constexpr std::string_view old_program = "#!/bin/sh\necho old\n";
// The release the tests publish: a real program for this machine (it prints its arguments).
const std::string& new_program() {
  // Read once and shared by all tests. /bin/echo with no arguments prints a bare newline, which is
  // how a successful install is recognised.
  static const std::string program = testing::read_text("/bin/echo");
  return program;
}

// The platform of a program file installed in place, as the tests' program is.
Platform file_platform() {
  // 1.2.0 is the current version that every offer is compared with.
  return this_platform("1.2.0", bundle_program);
}

// What a release signs: its file, version, platform and bundle type.
std::string statement(std::string_view version, std::string_view file = "brindlemoor",
                      std::string_view platform = file_platform().key(),
                      std::string_view bundle = bundle_program) {
  // For example, statement("1.3.0") gives
  // "timestamp:1\tfile:brindlemoor\tversion:1.3.0\tplatform:<key>\tbundle:<bundle_program>".
  return fmt::format("timestamp:1\tfile:{}\tversion:{}\tplatform:{}\tbundle:{}", file, version, platform,
                     bundle);
}

std::string run_output(const std::filesystem::path& program) {
  std::string output;
  // popen runs the path through /bin/sh with no arguments. Output is read until end of file, and
  // the result is empty if the program cannot be started.
  FILE* pipe = ::popen(program.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A loopback port that takes connections into its backlog and never answers them.
class SilentPort {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back. The backlog completes TCP handshakes, but nothing ever accepts or answers, so a TLS
  // handshake waits until the client's time limit.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_.get(), 8);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/latest.json", port_); }

 private:
  sys::Fd fd_;
  int port_ = 0;
};

class UpdaterFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(program_, old_program);
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
  }

  std::shared_ptr<Fetcher> fetcher() const {
    // Only the feed's test CA is trusted, and proxy settings from the environment are ignored so
    // loopback requests go straight to the feed.
    return curl_fetcher(FetchSettings{feed_.ca_file(), /*use_environment_proxy=*/false});
  }

  std::shared_ptr<Updater> updater(std::vector<std::string> endpoints, bool require_signed_version = true,
                                   std::stop_token ending = {},
                                   std::uint64_t max_package_size = largest_download) const {
    // Defaults: a signed version is required, no stop token is given, and the package limit is
    // largest_download.
    return std::make_shared<Updater>(
        UpdaterConfig{std::move(endpoints), key_.public_text(), require_signed_version, max_package_size},
        file_platform(), fetcher(), program_, std::move(ending));
  }

  // Publishes `program` as release `version` (signed as `signed_version`) with a manifest at "latest.json".
  void publish(std::string_view version, std::string_view program, std::string_view signed_version,
               bool with_length = true, std::string_view manifest_name = "latest.json") const {
    // The package is served before the manifest that points to it. A signed_version different from
    // `version` gives a package that verifies but was signed for another version.
    feed_.serve("download/brindlemoor", program, with_length);
    announce(version, program, statement(signed_version), std::nullopt, manifest_name);
  }

  // Announces at "latest.json" release `version` at "download/brindlemoor", `signed_program` signed with
  // `trusted_comment`; its package's size is given when `size` is.
  void announce(std::string_view version, std::string_view signed_program, std::string_view trusted_comment,
                std::optional<std::uint64_t> size = std::nullopt,
                std::string_view manifest_name = "latest.json") const {
    // The signature covers `signed_program`, which may differ from the bytes actually served; this
    // is how tests make a signature that does not match. The manifest carries it in base64.
    const auto signature = key_.sign(testing::bytes_of(signed_program), trusted_comment);
    json entry = {{"url", feed_.url("download/brindlemoor")}, {"signature", testing::to_base64(signature)}};
    // "size" is written only when given; the limit tests compare downloads against it.
    if (size) entry["size"] = *size;
    const json manifest = {
        {"version", version},
        {"notes", "  Faster start.\n"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{file_platform().key(), entry}}},
    };
    feed_.serve(manifest_name, manifest.dump());
  }

  // Runs a download and gives its events.
  static std::vector<json> events_of(UpdaterCommands& commands, json args, Result<json>& reply) {
    std::vector<json> events;
    // Events arrive through the callback in the order emitted; the command's result goes to
    // `reply`.
    reply = commands.download(args, [&](const json& event) { events.push_back(event); });
    return events;
  }

  HttpsFeed feed_;
  SigningKey key_ = SigningKey::make();
  TempFolder folder_;
  // Depends on folder_ being declared above it, since members are initialised in declaration
  // order.
  std::filesystem::path program_ = folder_ / "brindlemoor";
};

TEST_F(UpdaterFeed, BuiltInEmptyFeedChecksNothing) {
  // An empty endpoint list still makes a valid config; only the check fails, and it keeps no
  // resource.
  const auto config = UpdaterConfig::from_json(
      json::parse(R"({"endpoints": [], "pubkey": "", "requireSignedVersion": true})"));
  EXPECT_TRUE(config.endpoints.empty());
  EXPECT_TRUE(config.require_signed_version);
  UpdaterCommands commands(std::make_shared<Updater>(config, file_platform(), fetcher(), program_));
  const auto reply = commands.check(json{{"timeout", 30000}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Updater does not have any endpoints set.");
  EXPECT_EQ(commands.resources().size(), 0u);
}

TEST_F(UpdaterFeed, OnlyHttpsIsSpoken) {
  publish("1.3.0", new_program(), "1.3.0");
  const auto http = feed_.url("latest.json").replace(0, 5, "http");
  EXPECT_EQ(updater({http})->check(std::chrono::seconds(5)).error().message(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  // A plain-http address anywhere in the list refuses the check, even after a working https one.
  EXPECT_EQ(updater({feed_.url("latest.json"), http})->check(std::chrono::seconds(5)).error().message(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  // The fetcher itself also refuses http, apart from the updater's own check.
  EXPECT_FALSE(fetcher()->get({http, std::chrono::seconds(5), {}}, {}));

  // A manifest that points the download at plain http is no offer either.
  feed_.serve("plain.json", json{{"version", "1.3.0"}, {"url", http}, {"signature", "s"}}.dump());
  // Here the endpoint is https but the manifest's download url is not, so the check fails on the
  // manifest.
  EXPECT_THAT(updater({feed_.url("plain.json")})->check(std::chrono::seconds(5)).error().message(),
              HasSubstr("must use a secure protocol like `https`"));

  // Another CA than the test's is not trusted.
  const auto untrusted = curl_fetcher(FetchSettings{"/nonexistent-ca.pem", false});
  // Without the test CA the feed's certificate cannot be verified, so the fetch fails.
  EXPECT_FALSE(untrusted->get({feed_.url("latest.json"), std::chrono::seconds(5), {}}, {}));
}

TEST_F(UpdaterFeed, CheckOffersOnlyANewerRelease) {
  // The address's placeholders, plain and URL-encoded, lead to the manifest.
  const auto key = this_platform("1.2.0").key();
  // {{target}}, the URL-encoded {{arch}} and {{current_version}} are filled in from this platform,
  // so the address becomes "<platform key>/1.2.0.json", where the manifest is published.
  UpdaterCommands commands(updater({feed_.url("{{target}}-%7B%7Barch%7D%7D/{{current_version}}.json")}));
  publish("1.3.0", new_program(), "1.3.0", true, fmt::format("{}/1.2.0.json", key));
  const auto offer = commands.check(json{{"timeout", 30000}});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ((*offer)["version"], "1.3.0");
  EXPECT_EQ((*offer)["currentVersion"], "1.2.0");
  EXPECT_EQ((*offer)["body"], "  Faster start.\n");
  EXPECT_EQ((*offer)["date"], "2026-12-01T10:00:00Z");
  // The offer is kept as a resource whose id the page uses in later commands.
  EXPECT_TRUE((*offer)["rid"].is_number_unsigned());
  EXPECT_EQ(commands.resources().size(), 1u);
  EXPECT_TRUE(commands.close(json{{"rid", (*offer)["rid"]}}));
  // A closed id is gone, so closing it a second time is an error that names the id.
  EXPECT_EQ(commands.close(json{{"rid", (*offer)["rid"]}}).error().message(),
            fmt::format("resource id {} is invalid", (*offer)["rid"].get<int>()));

  // Equal, older, a prerelease of the current version and a "v"-prefixed older version: none is
  // newer than 1.2.0, so the check answers null rather than an error.
  for (const char* same_or_older : {"1.2.0", "1.1.9", "1.2.0-rc.1", "v0.9.0"}) {
    publish(same_or_older, new_program(), same_or_older, true, fmt::format("{}/1.2.0.json", key));
    const auto none = commands.check(json::object());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->is_null()) << same_or_older;
  }
}

TEST_F(UpdaterFeed, FeedAddressesAreTriedInOrder) {
  publish("1.3.0", new_program(), "1.3.0");
  feed_.serve("gone.json", "not here", true, "404 Not Found");
  feed_.serve("page.html", "<html>maintenance</html>");
  feed_.serve("windows-only.json",
              json{{"version", "1.3.0"},
                   {"platforms", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}}}}
                  .dump());
  feed_.serve(
      "bad-date.json",
      json{{"version", "1.3.0"}, {"pub_date", "soon"}, {"url", "https://x/y"}, {"signature", "s"}}.dump());
  // Each call builds a new updater with the feeds' addresses in the given order.
  const auto check = [&](std::vector<std::string> names) {
    std::vector<std::string> urls;
    for (const auto& name : names) urls.push_back(feed_.url(name));
    return updater(urls)->check(std::chrono::seconds(20));
  };

  // The 404 and the HTML page are passed over, and the third address supplies the release.
  const auto found = check({"gone.json", "page.html", "latest.json"});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.3.0");

  // When several addresses all fail, a general message is given; a single address keeps its own
  // error (next line).
  EXPECT_EQ(check({"gone.json", "page.html"}).error().message(),
            "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(check({"gone.json"}).error().message(), "the update server answered with status code 404");
  // A manifest without this platform, or with a bad date, reports its own cause instead of the
  // general message.
  EXPECT_EQ(check({"windows-only.json"}).error().message(),
            fmt::format("the platform `{}` was not found in the response `platforms` object",
                        this_platform("1.2.0").key()));
  EXPECT_THAT(check({"bad-date.json"}).error().message(), StartsWith("invalid value for `pub_date`: "));
}

TEST_F(UpdaterFeed, DownloadEventsWithAndWithoutContentLength) {
  // Large enough to arrive in several pieces.
  std::string program(new_program() + "# " + std::string(300000, 'x') + "\n");
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with a length" : "without a length");
    publish("1.3.0", program, "1.3.0", with_length);
    UpdaterCommands commands(updater({feed_.url("latest.json")}));
    const auto offer = commands.check(json::object());
    ASSERT_TRUE(offer && offer->is_object());
    Result<json> reply;
    // A time limit of 600000 ms stays below the 86400000 ms cap checked in
    // CommandArgumentsAreChecked.
    const auto events = events_of(commands, json{{"rid", (*offer)["rid"]}, {"timeout", 600000}}, reply);
    ASSERT_TRUE(reply) << reply.error().message();
    // A successful download answers with the resource id of the bytes.
    EXPECT_TRUE(reply->is_number_unsigned());

    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    // contentLength is null when the server sends no Content-Length, and the body size otherwise.
    EXPECT_EQ(events.front(),
              (json{{"event", "Started"},
                    {"data", {{"contentLength", with_length ? json(program.size()) : json(nullptr)}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    // The Progress chunks must add up to the package size exactly, so none is lost or counted
    // twice.
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, program.size());
  }
}

TEST_F(UpdaterFeed, TimeLimitsEndSilentServers) {
  const SilentPort silent;
  // The silent port accepts the connection, so only the 300 ms limit can end the check. Its error
  // kind is timed_out, not a general failure.
  const auto checked = updater({silent.url()})->check(std::chrono::milliseconds(300));
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message(), HasSubstr("timed out"));
  EXPECT_EQ(checked.error().kind(), ErrorKind::timed_out);

  Update update;
  update.version = "1.3.0";
  update.download_url = silent.url();
  // download fetches update.download_url directly without reading a manifest; the progress
  // callback ignores events.
  const auto downloaded =
      updater({feed_.url("latest.json")})->download(update, std::chrono::milliseconds(300), [](auto&) {});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message(), HasSubstr("timed out"));
}

TEST_F(UpdaterFeed, InstallReplacesTheProgramWhichThenRuns) {
  publish("1.3.0", new_program(), "1.3.0");
  UpdaterCommands commands(updater({feed_.url("latest.json")}));
  const auto offer = commands.check(json::object());
  ASSERT_TRUE(offer && offer->is_object());
  Result<json> bytes;
  events_of(commands, json{{"rid", (*offer)["rid"]}}, bytes);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Before install the program on disk is still the old script.
  EXPECT_EQ(run_output(program_), "old\n");

  // install takes two resource ids: the offer and the downloaded bytes.
  const auto installed = commands.install(json{{"updateRid", (*offer)["rid"]}, {"bytesRid", *bytes}});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(run_output(program_), "\n");
  // The new file keeps the old one's 0755 mode.
  EXPECT_EQ(std::filesystem::status(program_).permissions(), std::filesystem::perms(0755));
  // Nothing is left beside it, and the package is forgotten.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
  // The bytes resource is released by install; the offer's stays until closed.
  EXPECT_EQ(commands.resources().size(), 1u);
}

TEST_F(UpdaterFeed, APackageThatFailsItsSignatureIsNeverInstalled) {
  // Signed for another version than the feed announces, and then a package changed after signing.
  publish("1.3.0", new_program(), "1.2.9");
  UpdaterCommands commands(updater({feed_.url("latest.json")}));
  auto offer = commands.check(json::object());
  ASSERT_TRUE(offer && offer->is_object());
  Result<json> bytes;
  events_of(commands, json{{"rid", (*offer)["rid"]}}, bytes);
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(),
              StartsWith("The update was signed for version 1.2.9 but the update endpoint "
                         "announced version 1.3.0."));

  publish("1.3.0", new_program(), "1.3.0");
  // The manifest's signature covers the real program; the served file is then replaced, so the
  // download no longer matches it.
  feed_.serve("download/brindlemoor", "#!/bin/sh\necho evil\n");
  offer = commands.check(json::object());
  ASSERT_TRUE(offer && offer->is_object());
  events_of(commands, json{{"rid", (*offer)["rid"]}}, bytes);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "the update signature does not match the downloaded package");

  // Install checks again whatever it is handed.
  const Update update{"1.2.0",
                      "1.3.0",
                      {},
                      {},
                      feed_.url("download/brindlemoor"),
                      key_.sign(testing::bytes_of("other"), statement("1.3.0")),
                      {},
                      {}};
  // The signature covers other bytes than those handed to install, so install refuses them without
  // a download step before it.
  EXPECT_FALSE(
      updater({feed_.url("latest.json")})->install(update, testing::bytes_of("#!/bin/sh\necho evil\n")));
  // Nothing of the refused package reached the program file.
  EXPECT_EQ(run_output(program_), "old\n");
}

TEST_F(UpdaterFeed, CommandArgumentsAreChecked) {
  UpdaterCommands commands(updater({feed_.url("latest.json")}));
  // A missing key and a key of the wrong type both name the argument and the command.
  EXPECT_EQ(commands.close(json::object()).error().message(),
            "invalid args `rid` for command `close`: command close missing required key rid");
  EXPECT_EQ(commands.install(json{{"updateRid", 1}, {"bytesRid", "x"}}).error().message(),
            "invalid args `bytesRid` for command `install`: expected a resource id, found \"x\"");
  // A time limit is checked before it is converted: beyond a day (or beyond any integer) it is refused.
  for (const json& timeout : {json("soon"), json(-1), json(86400001), json(1e300), json(-1e300)}) {
    EXPECT_EQ(commands.check(json{{"timeout", timeout}}).error().message(),
              fmt::format("invalid args `timeout` for command `check`: expected milliseconds up to 86400000, "
                          "found {}",
                          timeout.dump()));
  }
  Result<json> reply;
  // No resource with id 99 was ever issued.
  events_of(commands, json{{"rid", 99}}, reply);
  EXPECT_EQ(reply.error().message(), "resource id 99 is invalid");
}

TEST_F(UpdaterFeed, ThePageBridgeRunsTheCommandsOnThePoolAndEmitsToTheNamedEvent) {
  publish("1.3.0", new_program(), "1.3.0");
  std::map<std::string, PluginBody> registry;
  // Two threads, so commands run away from the test thread while it waits on promises.
  asio::thread_pool pool(2);
  register_updater_commands(
      [&](std::string name, PluginBody body) { registry.emplace(std::move(name), body); },
      std::make_shared<UpdaterCommands>(updater({feed_.url("latest.json")})), pool);
  // Four commands are registered, among them the shared resource close.
  EXPECT_EQ(registry.size(), 4u);
  ASSERT_TRUE(registry.contains("plugin:resources|close"));

  std::mutex mutex;
  std::vector<std::pair<std::string, json>> emitted;
  // Each call blocks on a promise that the reply callback fulfils. Events may arrive from a pool
  // thread, so the mutex guards `emitted`.
  const auto call = [&](const std::string& name, json args) {
    std::promise<PluginReply> reply;
    registry.at(name)(
        std::move(args), [&](PluginReply r) { reply.set_value(std::move(r)); },
        [&](std::string event, json payload) {
          std::lock_guard lock(mutex);
          emitted.emplace_back(std::move(event), std::move(payload));
        });
    return reply.get_future().get();
  };

  const auto offer = call("plugin:updater|check", json{{"timeout", 30000}});
  ASSERT_TRUE(offer && offer->is_object()) << (offer ? offer->dump() : offer.error());
  // Through the bridge a download needs onEvent, the name of the event to emit progress on.
  EXPECT_EQ(call("plugin:updater|download", json{{"rid", (*offer)["rid"]}}).error(),
            "invalid args `onEvent` for command `download`: command download missing required key onEvent");
  const auto bytes =
      call("plugin:updater|download", json{{"onEvent", "update-download-1"}, {"rid", (*offer)["rid"]}});
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_GE(emitted.size(), 3u);
  // Every event goes to the name given in onEvent.
  for (const auto& [event, payload] : emitted) EXPECT_EQ(event, "update-download-1");
  EXPECT_EQ(emitted.front().second["event"], "Started");
  EXPECT_EQ(emitted.back().second["event"], "Finished");
  // Both the bytes and the offer are freed through the resources command, not the updater's.
  EXPECT_TRUE(call("plugin:resources|close", json{{"rid", *bytes}}));
  EXPECT_TRUE(call("plugin:resources|close", json{{"rid", (*offer)["rid"]}}));
  // Joining ends the pool's work before the promises and maps its tasks refer to go out of scope.
  pool.join();
}

TEST_F(UpdaterFeed, EndingTheProgramStopsADownloadUnderWayAndInstallsNothing) {
  // The package arrives in part and then nothing more comes, well within the download's time limit.
  const std::string program = new_program() + "# " + std::string(1 << 20, 'x') + "\n";
  // The signed file name is "package", the last part of the download address;
  // TheSignatureMustNameTheReleaseOffered shows that a signature naming another file is refused.
  const auto signature = key_.sign(testing::bytes_of(program), statement("1.3.0", "package"));
  feed_.serve(
      "latest.json",
      json{{"version", "1.3.0"}, {"url", feed_.url("package")}, {"signature", testing::to_base64(signature)}}
          .dump());
  // Kept in an optional so the test can end the body when it chooses by resetting it.
  std::optional<testing::TrickledResponse> stalled = feed_.serve_trickled("package", program.size());
  // More than two 16 KiB pieces, so the server passes some of the body on and at least one
  // Progress event arrives while the rest never comes.
  stalled->send(std::string_view(program).substr(0, 40000));

  std::stop_source ending;
  std::map<std::string, PluginBody> registry;
  asio::thread_pool pool(2);
  register_updater_commands(
      [&](std::string name, PluginBody body) { registry.emplace(std::move(name), body); },
      std::make_shared<UpdaterCommands>(updater({feed_.url("latest.json")}, true, ending.get_token())), pool);
  std::promise<PluginReply> offered;
  registry.at("plugin:updater|check")(
      json::object(), [&](PluginReply r) { offered.set_value(std::move(r)); }, [](auto, auto) {});
  const auto offer = offered.get_future().get();
  ASSERT_TRUE(offer && offer->is_object()) << (offer ? offer->dump() : offer.error());

  std::promise<void> progressed;
  // Lets only the first Progress event fulfil the promise; a second set_value would throw.
  std::atomic<bool> first{true};
  std::promise<PluginReply> downloaded;
  registry.at("plugin:updater|download")(
      json{{"onEvent", "download"}, {"rid", (*offer)["rid"]}, {"timeout", 600000}},
      [&](PluginReply r) { downloaded.set_value(std::move(r)); },
      [&](const std::string&, const json& event) {
        // Only the first Progress matters: it shows the transfer is under way before the stop is
        // requested.
        if (event["event"] == "Progress" && first.exchange(false)) progressed.set_value();
      });
  auto reply = downloaded.get_future();
  ASSERT_EQ(progressed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // What the shell does as the program ends: stop, then join the pool the download runs on. Should the join
  // wait for the download, the feed ends the body so that the test can fail instead of hanging.
  ending.request_stop();
  // The join runs on its own thread, so a join that waits for the download shows up as a timed-out
  // wait rather than a hung test.
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  const bool prompt = joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Resetting closes the FIFO's writer and ends the body. This frees a download still waiting, so
  // the joined.wait() below cannot hang.
  stalled.reset();
  joined.wait();
  ASSERT_TRUE(prompt) << "the pool waited for the download";
  const auto stopped = reply.get();
  ASSERT_FALSE(stopped);
  // The reply still reaches the page, and it names the stop rather than a timeout.
  EXPECT_EQ(stopped.error(), "the request to the update server was stopped");
  EXPECT_EQ(run_output(program_), "old\n");
  // No partial file is left beside the program.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);

  // A check once the program is ending asks nothing more.
  EXPECT_EQ(updater({feed_.url("latest.json")}, true, ending.get_token())
                ->check(std::chrono::seconds(5))
                .error()
                .kind(),
            ErrorKind::cancelled);
}

TEST_F(UpdaterFeed, ADownloadStopsAtItsLimitWhateverTheServerAnnounces) {
  const std::string& program = new_program();
  const std::uint64_t size = program.size();
  // 1 MiB, passed as max_package_size to each updater in the cases.
  constexpr std::uint64_t small_limit = 1 << 20;
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::optional<std::uint64_t> feed_size;  // the manifest's "size"
    std::string error;
  };
  // The expected limit is the manifest's size when it has one, otherwise small_limit. For example,
  // an announced 2^62 with no size is compared with 1048576, and an announced size + 1 is compared
  // with `size`.
  const std::vector<Case> cases{
      {"an absurd announced length",
       [&] { feed_.serve_announcing("download/brindlemoor", std::uint64_t{1} << 62, program); }, std::nullopt,
       fmt::format("the update server announced {} bytes, more than the {} bytes expected",
                   std::uint64_t{1} << 62, small_limit)},
      {"more announced than the feed's size",
       [&] { feed_.serve_announcing("download/brindlemoor", size + 1, program + "x"); }, size,
       fmt::format("the update server announced {} bytes, more than the {} bytes expected", size + 1, size)},
      {"an endless body", [&] { feed_.serve_endless("download/brindlemoor"); }, std::nullopt,
       fmt::format("the update server sent more than the {} bytes expected", small_limit)},
      {"an endless body past the feed's size", [&] { feed_.serve_endless("download/brindlemoor"); }, size,
       fmt::format("the update server sent more than the {} bytes expected", size)},
      {"less than the feed's size", [&] { feed_.serve("download/brindlemoor", program, false); }, size + 10,
       fmt::format("the download ended after {} of the release's {} bytes", size, size + 10)},
  };
  // Each case first serves its package, then publishes a manifest whose signature covers the real
  // program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    announce("1.3.0", program, statement("1.3.0"), c.feed_size);
    UpdaterCommands commands(updater({feed_.url("latest.json")}, true, {}, small_limit));
    const auto offer = commands.check(json::object());
    ASSERT_TRUE(offer && offer->is_object()) << (offer ? offer->dump() : offer.error().message());
    Result<json> reply;
    const auto events = events_of(commands, json{{"rid", (*offer)["rid"]}}, reply);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
    // A failed download never reports Finished.
    for (const auto& event : events) EXPECT_NE(event["event"], "Finished");
  }

  // A feed that names a package larger than any update may be offers nothing; an endless feed answer ends.
  announce("1.3.0", program, statement("1.3.0"), small_limit + 1);
  // A manifest size of small_limit + 1 is refused at check time, before any download.
  EXPECT_EQ(updater({feed_.url("latest.json")}, true, {}, small_limit)
                ->check(std::chrono::seconds(20))
                .error()
                .message(),
            fmt::format("the release's package of {} bytes is larger than the {} bytes an update may have",
                        small_limit + 1, small_limit));
  // A manifest answer is limited by largest_manifest even when the package limit is left at its
  // default.
  feed_.serve_endless("endless.json");
  EXPECT_EQ(updater({feed_.url("endless.json")})->check(std::chrono::seconds(20)).error().message(),
            fmt::format("the update server sent more than the {} bytes expected", largest_manifest));
}

TEST_F(UpdaterFeed, TheSignatureMustNameTheReleaseOffered) {
  // Each a valid signature of the right package by the right key, made for something else than this offer.
  const std::string platform = file_platform().key();
  const std::string bin(bundle_program);
  struct Case {
    std::string comment;
    std::string error;
  };
  const std::vector<Case> cases{
      {statement("1.3.0", "brindlemoor-setup.exe"),
       "The update signature was made for the file `brindlemoor-setup.exe`, but the update endpoint offers "
       "`brindlemoor`. The endpoint response may have been tampered with."},
      {statement("1.3.0", "brindlemoor", "windows-x86_64"),
       fmt::format("The update signature was made for the platform `windows-x86_64`, but the update endpoint "
                   "offers `{}`. The endpoint response may have been tampered with.",
                   platform)},
      {statement("1.3.0", "brindlemoor", platform, "deb"),
       "The update signature was made for the bundle type `deb`, but the update endpoint offers `bin`. The "
       "endpoint response may have been tampered with."},
      {fmt::format("version:1.3.0\tplatform:{}\tbundle:bin", platform),
       "The update signature does not name the file it was signed for, so it cannot be tied to this release. "
       "Re-sign and re-publish this release."},
      {"version:1.3.0\tfile:brindlemoor\tbundle:bin",
       "The update signature does not name the platform it was signed for, so it cannot be tied to this "
       "release. Re-sign and re-publish this release."},
      {fmt::format("version:1.3.0\tfile:brindlemoor\tplatform:{}", platform),
       "The update signature does not name the bundle type it was signed for, so it cannot be tied to this "
       "release. Re-sign and re-publish this release."},
  };
  // The package is served once; only the manifest changes from case to case.
  feed_.serve("download/brindlemoor", new_program());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // The signature always covers the served program, so only the trusted comment decides.
    announce("1.3.0", new_program(), c.comment);
    UpdaterCommands commands(updater({feed_.url("latest.json")}));
    const auto offer = commands.check(json::object());
    ASSERT_TRUE(offer && offer->is_object());
    Result<json> bytes;
    events_of(commands, json{{"rid", (*offer)["rid"]}}, bytes);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), c.error);
  }
  // None of the refused packages reached the program file.
  EXPECT_EQ(run_output(program_), "old\n");
}

TEST_F(UpdaterFeed, OnlyAProgramForThisMachineIsInstalled) {
  // A copy of the real program with one header byte changed, as the comment on the next line
  // names.
  std::string other_machine = new_program();
  other_machine[18] = static_cast<char>(other_machine[18] == 62 ? 183 : 62);  // e_machine
  // Each is signed correctly for this release, so only the check of what kind of file it is can
  // refuse it.
  const std::vector<std::pair<std::string, std::string>> packages{
      {"an installer for another system", "MZ\x90" + std::string(81, '\0')},
      {"a script", "#!/bin/sh\necho new\n"},
      {"a program for another processor", other_machine},
      {"a Debian package", "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n"},
  };
  for (const auto& [what, package] : packages) {
    SCOPED_TRACE(what);
    feed_.serve("download/brindlemoor", package);
    announce("1.3.0", package, statement("1.3.0"));
    UpdaterCommands commands(updater({feed_.url("latest.json")}));
    const auto offer = commands.check(json::object());
    ASSERT_TRUE(offer && offer->is_object());
    Result<json> bytes;
    events_of(commands, json{{"rid", (*offer)["rid"]}}, bytes);
    ASSERT_FALSE(bytes);
    // The message names this machine's processor before giving its reason.
    EXPECT_THAT(bytes.error().message(),
                StartsWith(fmt::format("the downloaded release is not a program for this computer ({}): ",
                                       file_platform().arch)));
    // Install checks again whatever it is handed.
    Update update;
    update.version = "1.3.0";
    update.download_url = feed_.url("download/brindlemoor");
    update.signature = key_.sign(testing::bytes_of(package), statement("1.3.0"));
    // install runs the same check on bytes handed to it directly.
    EXPECT_FALSE(updater({feed_.url("latest.json")})->install(update, testing::bytes_of(package)));
    EXPECT_EQ(run_output(program_), "old\n");
  }
}

// A fetcher that fails the way a full memory does.
class ThrowingFetcher final : public Fetcher {
 public:
  // Throws instead of returning an error, so the failure has to be caught above the fetcher.
  Result<void> get(const FetchRequest&, const FetchHandlers&) override { throw std::bad_alloc(); }
};

TEST_F(UpdaterFeed, AFailureInsideTheUpdaterIsAnErrorReply) {
  // Thrown inside libcurl's callback: the transfer ends with it as the error.
  feed_.serve("download/brindlemoor", new_program());
  FetchHandlers handlers;
  // The handler throws inside the transfer; the fetcher reports the exception's text after "the
  // download could not be kept: ".
  handlers.on_chunk = [](std::span<const std::uint8_t>) -> Result<void> { throw std::runtime_error("full"); };
  const auto fetched =
      fetcher()->get({feed_.url("download/brindlemoor"), std::chrono::seconds(20), {}}, handlers);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "the download could not be kept: full");

  // Thrown inside a command on the pool: the page's call is answered with it.
  std::map<std::string, PluginBody> registry;
  // One thread is enough; the check runs on it and the test waits on the reply.
  asio::thread_pool pool(1);
  register_updater_commands(
      [&](std::string name, PluginBody body) { registry.emplace(std::move(name), body); },
      std::make_shared<UpdaterCommands>(
          std::make_shared<Updater>(UpdaterConfig{{feed_.url("latest.json")}, key_.public_text()},
                                    file_platform(), std::make_shared<ThrowingFetcher>(), program_)),
      pool);
  std::promise<PluginReply> reply;
  registry.at("plugin:updater|check")(
      json::object(), [&](PluginReply r) { reply.set_value(std::move(r)); }, [](auto, auto) {});
  const auto answered = reply.get_future().get();
  ASSERT_FALSE(answered);
  // The reply names the exception's what() text after "the updater failed: ".
  EXPECT_EQ(answered.error(), "the updater failed: std::bad_alloc");
  // Joined before the promise and registry it refers to go out of scope.
  pool.join();
}

}  // namespace
}  // namespace brindlemoor::update
