// One update in the real window: the page offers the release that the test's own feed announces, downloads
// it with progress, has it installed over the program's file and restarts into the new file; and a program
// that quits while a download hangs ends at once and keeps its file.
//
// The program is the update test build, whose configuration (and its page's copy) names the feed
// "https://updates.brindlemoor.test/..." and the end-to-end test key. The feed serves HTTPS on loopback
// inside the program's namespace; the program's private /etc (scripts/netns-run.sh) resolves the feed's name
// there and holds the feed's test CA as the system's CA bundle. The program is handed no CA of its own: what
// it trusts is the system's, as in every build.

#include <fmt/format.h>

#include <thread>

#include "tray_program.h"
#include "update/feed.h"
#include "update/https_feed.h"
#include "update/signing.h"

namespace brindlemoor::shell::testing {
namespace {

#ifdef BM_UPDATES_PROGRAM

using brindlemoor::testing::HttpsFeed;
using brindlemoor::testing::HttpsFeedOptions;
using brindlemoor::testing::read_text;
using brindlemoor::testing::TrickledResponse;
using brindlemoor::testing::write_text;

constexpr std::string_view feed_host = "updates.brindlemoor.test";
constexpr std::string_view manifest_path = "releases/latest/download/latest.json";
constexpr std::string_view package_path = "releases/download/v1.3.0/brindlemoor";
constexpr std::size_t first_part = 300000;

class UpdateInWindow : public TrayProgram {
 protected:
  UpdateInWindow()
      : feed(HttpsFeedOptions{
            {"/usr/sbin/ip", "netns", "exec", topology.client().name()}, std::string(feed_host), 443}) {
    // A copy of the program, which the install may replace.
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(BM_UPDATES_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    write_text(scratch / "etc-upper" / "hosts",
               read_text("/etc/hosts") + fmt::format("127.0.0.1 {}\n", feed_host));
    write_text(scratch / "etc-upper" / "ssl" / "certs" / "ca-certificates.crt", read_text(feed.ca_file()));

    // The new release: a program that says it ran (into `marker`), padded so that its download takes many
    // pieces.
    package = read_text(BM_STUB_RELEASE) + std::string(600000, 'x');
    const auto signature = brindlemoor::testing::SigningKey::end_to_end().sign(
        brindlemoor::testing::bytes_of(package),
        fmt::format("timestamp:1765000000\tfile:brindlemoor\tversion:1.3.0\tplatform:{}\tbundle:bin",
                    update::this_platform("1.2.0").key()));
    const nlohmann::json manifest = {
        {"version", "1.3.0"},
        {"notes", "Faster start on Wi-Fi.\n"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{update::this_platform("1.2.0").key(),
           {{"url", fmt::format("https://{}/{}", feed_host, package_path)},
            {"signature", brindlemoor::testing::to_base64(signature)}}}}},
    };
    feed.serve(manifest_path, manifest.dump());
  }

  // Starts the program copy and waits for its popup.
  std::unique_ptr<Process> start_shown(int run) {
    auto started = start_file(run, program.string());
    EXPECT_TRUE(eventually(
        "the popup and the tray icon", [&] { return popup_shown() && desktop.tray_icon(); }, 60s,
        [&] { return desktop.describe(); }))
        << read_text(stderr_path(run));
    return started;
  }

  // Clicks the first element of `selector` whose text is `text`.
  static nlohmann::json click_text(WebDriver& page, const std::string& selector, const std::string& text) {
    return page.run("const e = [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                    ")].find(e => e.textContent === " + nlohmann::json(text).dump() +
                    "); if (!e) throw 'no ' + " + nlohmann::json(text).dump() + "; e.click();");
  }

  // The title of the settings view's update row ("Brindlemoor 1.3.0 is available", ...).
  static std::string update_title(WebDriver& page) {
    const nlohmann::json title = page.run(
        "const e = document.querySelector('.setting-text[role] .setting-label');"
        "return e ? e.textContent : '';");
    return title["value"].is_string() ? title["value"].get<std::string>() : "";
  }

  // Opens the settings and asks for a check; the row then offers 1.3.0.
  void offer(WebDriver& page) {
    // The page may still be starting.
    ASSERT_TRUE(eventually(
        "the settings button",
        [&] { return query(page, "button[aria-label=\"Settings\"]", "e.click();").contains("value"); }, 30s));
    ASSERT_TRUE(eventually(
        "the \"Check\" button",
        [&] { return click_text(page, ".setting-row button", "Check").contains("value"); }, 10s));
    ASSERT_TRUE(eventually(
        "the offer of 1.3.0", [&] { return update_title(page) == "Brindlemoor 1.3.0 is available"; }, 30s))
        << "row: " << update_title(page);
  }

  // Starts the install from the offer and sends the first part of the package; the row then shows the share
  // that arrived.
  std::string download_part(WebDriver& page, const TrickledResponse& body) {
    EXPECT_TRUE(query(page, ".update-actions .primary-button", "e.click();").contains("value"));
    EXPECT_TRUE(eventually(
        "the download to start", [&] { return update_title(page) == "Downloading Brindlemoor 1.3.0…"; }, 30s))
        << "row: " << update_title(page);
    body.send(std::string_view(package).substr(0, first_part));
    std::string progress;
    EXPECT_TRUE(eventually(
        "the progress of the first part",
        [&] {
          const nlohmann::json shown = query(page, ".progress[aria-valuenow]",
                                             "return [Number(e.getAttribute('aria-valuenow')), "
                                             "e.getAttribute('aria-valuetext')];");
          if (!shown.contains("value")) return false;
          const int percent = shown["value"][0].get<int>();
          progress = shown["value"][1].get<std::string>();
          return percent >= 30 && percent < 100;
        },
        30s))
        << progress;
    return progress;
  }

  // A picture of the screen with the update row in sight, once the page has drawn it. The settings, opened
  // as soon as the page could be clicked, fill the window that the main view asked for: their body reaches
  // from under the header to the window's bottom.
  void screenshot_update_row(WebDriver& page, const std::string& name) const {
    const nlohmann::json shown =
        query(page, ".setting-text[role]",
              "e.closest('.setting-row').scrollIntoView({block: 'center'});"
              "await new Promise(r => requestAnimationFrame(() => "
              "requestAnimationFrame(r)));"
              "const r = e.getBoundingClientRect();"
              "const b = document.querySelector('.settings-body').getBoundingClientRect();"
              "return [r.top, innerHeight, b.top, b.bottom];");
    std::cout << "[ figure ] " << name << ": row top, page height, settings body " << shown.dump() << "\n";
    ASSERT_TRUE(shown.contains("value")) << shown.dump();
    const double height = shown["value"][1].get<double>();
    EXPECT_GT(height, 300) << "the window keeps the main view's height";
    EXPECT_NEAR(shown["value"][3].get<double>(), height, 0.5) << "the settings reach the window's bottom";
    EXPECT_GT(shown["value"][3].get<double>() - shown["value"][2].get<double>(), height / 2);
    desktop.screenshot(name);
  }

  std::vector<std::filesystem::path> program_folder() const {
    return {std::filesystem::directory_iterator(program.parent_path()), {}};
  }

  HttpsFeed feed;
  std::filesystem::path program = scratch / "bin" / "brindlemoor";
  std::filesystem::path marker = scratch / "restarted";
  std::string package;
};

TEST_F(UpdateInWindow, OfferDownloadInstallAndRestartIntoTheNewProgram) {
  // Quitting while the download waits on the feed ends the program at once, and its file stays as it was.
  {
    auto program_run = start_shown(1);
    WebDriver page(topology.client(), inspector_port, driver_port);
    ASSERT_NO_FATAL_FAILURE(offer(page));
    std::optional<TrickledResponse> body = feed.serve_trickled(package_path, package.size());
    const std::string progress = download_part(page, *body);
    screenshot_update_row(page, "update-downloading.png");
    std::cout << "[ figure ] download progress shown: " << progress << "\n";
    choose_from_menu(3);
    EXPECT_EQ(program_run->wait(patient(30s)), 0) << read_text(stderr_path(1));
    body.reset();
    EXPECT_EQ(read_text(program), read_text(BM_UPDATES_PROGRAM));
    EXPECT_EQ(program_folder().size(), 1u);
  }

  // Offer, download with progress, install and restart.
  auto program_run = start_shown(2);
  WebDriver page(topology.client(), inspector_port, driver_port);
  ASSERT_NO_FATAL_FAILURE(offer(page));
  EXPECT_EQ(query(page, ".update-notes", "return e.textContent;")["value"], "Faster start on Wi-Fi.");
  screenshot_update_row(page, "update-available.png");
  std::optional<TrickledResponse> body = feed.serve_trickled(package_path, package.size());
  download_part(page, *body);
  body->send(std::string_view(package).substr(first_part));
  body.reset();

  // The old program ends through its ordinary exit and the new file runs in its place.
  EXPECT_EQ(program_run->wait(patient(60s)), 0) << read_text(stderr_path(2));
  ASSERT_TRUE(eventually(
      "the new program to run", [&] { return std::filesystem::exists(marker); }, 30s))
      << read_text(stderr_path(2));
  EXPECT_TRUE(read_text(marker).starts_with("1.3.0")) << read_text(marker);
  EXPECT_EQ(read_text(program), package);
  EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(program_folder().size(), 1u) << "nothing left beside the program";
  EXPECT_EQ(capture_routes(), "");
}

#endif

}  // namespace
}  // namespace brindlemoor::shell::testing
