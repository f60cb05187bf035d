// The tray program as a desktop user meets it, for what it costs while it waits and how fast its popup comes:
// the real program as an ordinary user on a virtual X server with openbox and a tint2 tray, started as at
// sign-in (--autostart), off, in a network namespace of its own. Per run it measures the resident memory of
// the program and every process below it before the popup was ever shown, the wake-ups and CPU time of the
// program's process in a minute hidden and off, the time from a click on the tray icon to the page's content
// on screen for the first show and for later ones, and the memory again after 50 shows (or as many as asked;
// hidden). The figures of the whole bench are the medians of its runs.
//
//   bench_desktop [runs, default 3] [seconds of the idle look, default 60] [seconds hidden before a last
//   memory look, a second idle look and one more show, default 0: none] [program, default this build's; "-"
//   for it] [shows, default 50] [ms the pointer rests on the tray icon before the first click, default 0: it
//   comes and clicks at once]
//
// Each memory figure is split into anonymous memory, file pages and shared memory: file pages are mostly
// libraries' code, which the system takes back when it needs the room. Standard error gets each idle look's
// wake-ups per thread name, to tell what wakes, and the pictures the first show went through (when, what
// size, how much of the final content), to tell where its time goes.
//
// Run by hand as root; not a test, and no figure is asserted.

#include "desktop.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/netns.h"
#include "support/patience.h"
#include "support/program_start.h"
#include "support/servers.h"
#include "support/temp_folder.h"
#include "support/test_user.h"

// After the test headers: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace bt = brindlemoor::testing;
namespace st = brindlemoor::shell::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The value after "Name:" in a /proc status-like file, in its first unit; 0 when absent.
long field(const std::string& text, std::string_view name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return 0;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto status = read_text("/proc/" + name + "/status"))
      parents[std::stoi(name)] = field(*status, "PPid");
  }
  std::vector<pid_t> tree{root};
  for (std::size_t k = 0; k < tree.size(); ++k) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[k]) tree.push_back(pid);
    }
  }
  return tree;
}

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
  // What the resident memory is: the processes' own (anonymous: heaps, stacks, relocated library data), pages
  // of files (libraries' code and read-only data, which the system can take back and read again), and shared
  // memory.
  double anonymous_mib = 0;
  double file_mib = 0;
  double shared_mib = 0;
  int processes = 0;
};

Memory tree_memory(pid_t root) {
  Memory memory;
  for (pid_t pid : process_tree(root)) {
    const auto status = read_text(fmt::format("/proc/{}/status", pid));
    if (!status) continue;
    memory.rss_mib += static_cast<double>(field(*status, "VmRSS")) / 1024;
    memory.anonymous_mib += static_cast<double>(field(*status, "RssAnon")) / 1024;
    memory.file_mib += static_cast<double>(field(*status, "RssFile")) / 1024;
    memory.shared_mib += static_cast<double>(field(*status, "RssShmem")) / 1024;
    if (const auto rollup = read_text(fmt::format("/proc/{}/smaps_rollup", pid))) {
      const std::size_t at = rollup->find("\nPss:");
      if (at != std::string::npos) memory.pss_mib += std::atof(rollup->c_str() + at + 5) / 1024;
    }
    ++memory.processes;
  }
  return memory;
}

// What the process's threads did so far: context switches (each a wake-up after a wait, or a preemption) and
// CPU time; its thread count and the engine's stack threads among them.
struct Activity {
  long switches = 0;
  double cpu_ms = 0;
  int threads = 0;
  int engine_threads = 0;
  long involuntary = 0;
  // Per thread: its name and context switches.
  std::map<std::string, std::pair<std::string, long>> by_thread;
};

Activity activity(pid_t pid) {
  Activity sum;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const auto status = read_text(task.path() / "status");
    if (!status) continue;
    const long switches =
        field(*status, "voluntary_ctxt_switches") + field(*status, "nonvoluntary_ctxt_switches");
    sum.switches += switches;
    sum.involuntary += field(*status, "nonvoluntary_ctxt_switches");
    const std::size_t name_at = status->find("Name:\t") + 6;
    sum.by_thread[task.path().filename()] = {status->substr(name_at, status->find('\n', name_at) - name_at),
                                             switches};
    ++sum.threads;
    if (status->find("Name:\tbm-stack") != std::string::npos) ++sum.engine_threads;
    if (const auto stat = read_text(task.path() / "stat")) {
      // utime and stime are the 14th and 15th fields; the name in parentheses may hold blanks.
      std::istringstream fields(stat->substr(stat->rfind(')') + 2));
      std::string skip;
      for (int k = 3; k <= 13; ++k) fields >> skip;
      long utime = 0, stime = 0;
      fields >> utime >> stime;
      sum.cpu_ms += static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(ticks);
    }
  }
  return sum;
}

struct IdleLook {
  double wakes_per_minute = 0;
  double cpu_ms_per_minute = 0;
  int threads = 0;
  int engine_threads = 0;
};

// The process's wake-ups and CPU time over `seconds` of waiting; standard error gets them by thread name
// (under `when`), to tell what wakes.
IdleLook look_idle(pid_t pid, int seconds, const char* when) {
  const Activity before = activity(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Activity after = activity(pid);
  const double minutes = seconds / 60.0;
  // By thread: one that ended in the meantime takes its count with it, one that began counts from 0.
  std::map<std::string, long> woke_by_name;
  long woke = 0;
  for (const auto& [tid, named] : after.by_thread) {
    const auto earlier = before.by_thread.find(tid);
    const long delta = named.second - (earlier == before.by_thread.end() ? 0 : earlier->second.second);
    woke_by_name[named.first] += delta;
    woke += delta;
  }
  std::fprintf(stderr, "  %s, of the wake-ups a minute, preemptions (the machine's load): %.0f\n", when,
               static_cast<double>(after.involuntary - before.involuntary) / minutes);
  for (const auto& [name, count] : woke_by_name) {
    std::fprintf(stderr, "  %s, wake-ups a minute, threads named %s: %.0f\n", when, name.c_str(),
                 static_cast<double>(count) / minutes);
  }
  return {static_cast<double>(woke) / minutes, (after.cpu_ms - before.cpu_ms) / minutes, after.threads,
          after.engine_threads};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bench's own X connection: clicks through XTest, and pictures of the screen.
class Screen {
 public:
  explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + name);
    root_ = DefaultRootWindow(display_);
  }
  ~Screen() { XCloseDisplay(display_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void point_at(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  // Every second pixel of every second row of the rectangle, as 0xRRGGBB.
  std::vector<std::uint32_t> picture(const st::Geometry& g) {
    std::vector<std::uint32_t> pixels;
    XImage* image = XGetImage(display_, root_, g.x, g.y, static_cast<unsigned>(g.width),
                              static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(static_cast<std::size_t>(g.width / 2 + 1) * static_cast<std::size_t>(g.height / 2 + 1));
    for (int y = 0; y < g.height; y += 2) {
      for (int x = 0; x < g.width; x += 2) {
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
      }
    }
    XDestroyImage(image);
    return pixels;
  }

 private:
  Display* display_;
  ::Window root_;
};

struct Frame {
  Clock::time_point at;
  st::Geometry place;
  std::vector<std::uint32_t> pixels;
};

// A picture of one colour: an empty box, no content yet.
bool uniform(const Frame& frame) {
  return std::all_of(frame.pixels.begin(), frame.pixels.end(),
                     [&](std::uint32_t p) { return p == frame.pixels.front(); });
}

bool same_place(const st::Geometry& a, const st::Geometry& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The share of the final picture's content (every pixel not of its most common colour, the background) that
// `frame` already shows.
double content_shown(const Frame& frame, const Frame& last) {
  if (!same_place(frame.place, last.place) || frame.pixels.size() != last.pixels.size()) return 0;
  std::unordered_map<std::uint32_t, int> counts;
  for (std::uint32_t p : last.pixels) ++counts[p];
  const std::uint32_t background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                     return a.second < b.second;
                                   })->first;
  std::size_t content = 0, shown = 0;
  for (std::size_t k = 0; k < last.pixels.size(); ++k) {
    if (last.pixels[k] == background) continue;
    ++content;
    if (frame.pixels[k] == last.pixels[k]) ++shown;
  }
  return content == 0 ? 0 : static_cast<double>(shown) / static_cast<double>(content);
}

class Bench {
 public:
  Bench()
      : topology_(bt::TopologyOptions{"bdsk", 2, true}),
        servers_(topology_.world()),
        desktop_(scratch_.path()),
        screen_(desktop_.display()) {
    for (std::string_view probe : {bt::probe4_a, bt::probe4_b, bt::probe6_a, bt::probe6_b}) {
      servers_.tcp_sink(probe, 443);
    }
    bt::make_program_folders(scratch_.path());
    std::filesystem::permissions(scratch_.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec);
    if (::chown((scratch_ / "runtime").c_str(), user_.uid(), user_.gid()) != 0)
      throw std::runtime_error("chown");
    for (int k = 1; k <= 2; ++k) topology_.wait_for_operstate(k, {"up"});
  }

  struct Run {
    Memory never_shown;
    Memory after_shows;
    std::optional<Memory> hidden_long;
    double hidden_long_wakes_per_minute = 0;
    int hidden_long_threads = 0;
    std::optional<double> show_after_release_ms;
    double wakes_per_minute = 0;
    double cpu_ms_per_minute = 0;
    int threads = 0;
    int engine_threads = 0;
    std::optional<double> first_show_ms;
    std::vector<double> later_show_ms;
  };

  Run run(const std::string& program_file, int number, int idle_seconds, int hidden_seconds, int shows,
          std::chrono::milliseconds rest) {
    Run result;
    // Away from where the icon will come: left there by the run before, the pointer would be on the new icon
    // at once and ready the page before a program never shown is measured.
    screen_.point_at(0, 0);
    const std::string stderr_file = (scratch_ / fmt::format("stderr-{}", number)).string();
    const std::vector<std::string> command{"/usr/bin/setpriv",
                                           "--reuid=" + std::to_string(user_.uid()),
                                           "--regid=" + std::to_string(user_.gid()),
                                           "--init-groups",
                                           "--",
                                           program_file,
                                           "--autostart"};
    bt::Process program(
        bt::program_argv({BM_NETNS_RUN, topology_.client().name(), scratch_.path(), stderr_file},
                         {"DISPLAY=" + desktop_.display(), "NO_AT_BRIDGE=1"}, command));
    if (!bt::wait_for("the tray icon", [&] { return desktop_.tray_icon().has_value(); }, 60s)) {
      throw std::runtime_error("no tray icon: " + read_text(stderr_file).value_or(""));
    }
    // What a start does in its first seconds is over by then.
    std::this_thread::sleep_for(10s);
    result.never_shown = tree_memory(program.pid());

    const IdleLook idle = look_idle(program.pid(), idle_seconds, "never shown");
    result.wakes_per_minute = idle.wakes_per_minute;
    result.cpu_ms_per_minute = idle.cpu_ms_per_minute;
    result.threads = idle.threads;
    result.engine_threads = idle.engine_threads;

    for (int show = 1; show <= shows; ++show) {
      if (const std::optional<int> ended = program.wait(0ms)) {
        throw std::runtime_error(fmt::format("the program ended ({}) before show {}: {}", *ended, show,
                                             read_text(stderr_file).value_or("")));
      }
      try {
        std::optional<double> took =
            show_once(show == 1 ? "first-show.png" : nullptr, show == 1 ? rest : 0ms);
        if (show == 1) {
          result.first_show_ms = took;
        } else if (took) {
          result.later_show_ms.push_back(*took);
        }
        hide();
      } catch (const std::runtime_error& e) {
        const std::optional<int> ended = program.wait(1s);
        throw std::runtime_error(fmt::format("show {}: {}\nthe program {}; its standard error:\n{}", show,
                                             e.what(), ended ? fmt::format("ended ({})", *ended) : "runs",
                                             read_text(stderr_file).value_or("")));
      }
    }
    std::this_thread::sleep_for(3s);
    result.after_shows = tree_memory(program.pid());
    if (hidden_seconds > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(hidden_seconds));
      result.hidden_long = tree_memory(program.pid());
      // What still wakes after the page was let go of, which a program never shown would not have.
      const IdleLook idle = look_idle(program.pid(), idle_seconds, "hidden a long while");
      result.hidden_long_wakes_per_minute = idle.wakes_per_minute;
      result.hidden_long_threads = idle.threads;
      // The show that makes the page anew.
      result.show_after_release_ms = show_once(nullptr, 0ms);
      hide();
    }
    return result;
  }

 private:
  std::optional<st::Geometry> popup() const {
    for (const std::string& id : desktop_.visible_windows("Brindlemoor")) {
      if (auto g = desktop_.geometry(id); g && g->width >= 300 && g->height >= 100) return g;
    }
    return std::nullopt;
  }

  st::Geometry tray_icon() {
    std::optional<st::Geometry> icon;
    if (!bt::wait_for("the tray icon", [&] { return (icon = desktop_.tray_icon()).has_value(); }, 10s)) {
      throw std::runtime_error("the tray icon has gone; windows on screen:\n" + desktop_.describe());
    }
    return *icon;
  }

  void click_tray() {
    const st::Geometry icon = tray_icon();
    screen_.click(icon.x + icon.width / 2, icon.y + icon.height / 2);
  }

  // The pointer away from the icon, then on it for `rest`, as a hand that comes to click it.
  void rest_on_tray(std::chrono::milliseconds rest) {
    const st::Geometry icon = tray_icon();
    screen_.point_at(0, 0);
    std::this_thread::sleep_for(50ms);
    screen_.point_at(icon.x + icon.width / 2, icon.y + icon.height / 2);
    std::this_thread::sleep_for(rest);
  }

  // Clicks the tray icon, after the pointer has rested on it for `rest` when that is above 0, and records the
  // popup's pictures until they have shown content and stood still for a second: the time from the click to
  // the first picture that shows the final content. None when the popup did not come, or showed nothing but
  // an empty box for 10 s.
  std::optional<double> show_once(const char* screenshot, std::chrono::milliseconds rest) {
    if (rest > 0ms) rest_on_tray(rest);
    std::vector<Frame> frames;
    const Clock::time_point clicked = Clock::now();
    click_tray();
    const Clock::time_point give_up = clicked + 10s;
    Clock::time_point still_since = clicked;
    while (Clock::now() < give_up) {
      if (std::optional<st::Geometry> place = popup()) {
        Frame frame{Clock::now(), *place, screen_.picture(*place)};
        if (frames.empty() || !same_place(frames.back().place, frame.place) ||
            frames.back().pixels != frame.pixels) {
          still_since = frame.at;
          frames.push_back(std::move(frame));
        } else if (frame.at - still_since > 1s && !uniform(frames.back())) {
          break;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    if (frames.empty()) {
      std::fprintf(stderr, "no popup after a click; windows on screen:\n%s", desktop_.describe().c_str());
      return std::nullopt;
    }
    if (screenshot) {
      desktop_.screenshot(screenshot);
      // What the first show went through on its way: sizes, empty boxes, and how much of the end it held.
      for (const Frame& frame : frames) {
        std::fprintf(stderr, "  first show, %.0f ms: %dx%d, %s\n",
                     std::chrono::duration<double, std::milli>(frame.at - clicked).count(), frame.place.width,
                     frame.place.height,
                     uniform(frame) ? "one colour"
                                    : fmt::format("{:.0f} % of the end's content",
                                                  100 * content_shown(frame, frames.back()))
                                          .c_str());
      }
    }
    for (const Frame& frame : frames) {
      if (content_shown(frame, frames.back()) >= 0.9) {
        return std::chrono::duration<double, std::milli>(frame.at - clicked).count();
      }
    }
    return std::nullopt;
  }

  void hide() {
    click_tray();
    if (!bt::wait_for("the popup to hide", [&] { return !popup().has_value(); }, 10s, {}, 5ms)) {
      throw std::runtime_error("the popup did not hide");
    }
    std::this_thread::sleep_for(300ms);
  }

  bt::Topology topology_;
  bt::ServerHost servers_;
  bt::TempFolder scratch_;
  bt::TestUser user_{"dsk", scratch_ / "home"};
  st::Desktop desktop_;
  Screen screen_;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  const int hidden_seconds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  const std::string program = argc > 4 && std::string_view(argv[4]) != "-" ? argv[4] : BM_PROGRAM;
  const int shows = argc > 5 ? std::max(2, std::atoi(argv[5])) : 50;
  const std::chrono::milliseconds rest(argc > 6 ? std::max(0, std::atoi(argv[6])) : 0);
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }
  Bench bench;
  std::vector<double> never, never_pss, never_anonymous, after, after_pss, hidden, hidden_anonymous,
      hidden_wakes, wakes, cpu, first, later, after_release;
  for (int k = 1; k <= runs; ++k) {
    Bench::Run run;
    try {
      run = bench.run(program, k, idle_seconds, hidden_seconds, shows, rest);
    } catch (const std::runtime_error& e) {
      // Ends here with everything the bench made taken down by the destructors.
      std::fprintf(stderr, "run %d failed: %s\n", k, e.what());
      return 1;
    }
    std::printf(
        "run %d: never shown %.0f MiB resident (%.0f MiB proportional, %d processes; %.0f anonymous, %.0f "
        "files, %.0f shared memory); hidden and off %.0f "
        "wake-ups and %.0f ms CPU a minute, %d threads (%d engine stack threads); first show %s ms; later "
        "shows median %.0f ms of %zu; after %d shows %.0f MiB resident (%.0f MiB proportional, %d "
        "processes)",
        k, run.never_shown.rss_mib, run.never_shown.pss_mib, run.never_shown.processes,
        run.never_shown.anonymous_mib, run.never_shown.file_mib, run.never_shown.shared_mib,
        run.wakes_per_minute, run.cpu_ms_per_minute, run.threads, run.engine_threads,
        run.first_show_ms ? fmt::format("{:.0f}", *run.first_show_ms).c_str() : "none",
        median(run.later_show_ms), run.later_show_ms.size(), shows, run.after_shows.rss_mib,
        run.after_shows.pss_mib, run.after_shows.processes);
    if (run.hidden_long) {
      std::printf(
          "; hidden %d s more: %.0f MiB resident (%d processes; %.0f anonymous, %.0f files, %.0f shared "
          "memory), %.0f wake-ups a minute, %d threads",
          hidden_seconds, run.hidden_long->rss_mib, run.hidden_long->processes,
          run.hidden_long->anonymous_mib, run.hidden_long->file_mib, run.hidden_long->shared_mib,
          run.hidden_long_wakes_per_minute, run.hidden_long_threads);
      std::printf(
          "; the show after that %s ms",
          run.show_after_release_ms ? fmt::format("{:.0f}", *run.show_after_release_ms).c_str() : "none");
      if (run.show_after_release_ms) after_release.push_back(*run.show_after_release_ms);
      hidden.push_back(run.hidden_long->rss_mib);
      hidden_anonymous.push_back(run.hidden_long->anonymous_mib);
      hidden_wakes.push_back(run.hidden_long_wakes_per_minute);
    }
    std::printf("\n");
    std::fflush(stdout);
    never.push_back(run.never_shown.rss_mib);
    never_pss.push_back(run.never_shown.pss_mib);
    never_anonymous.push_back(run.never_shown.anonymous_mib);
    after.push_back(run.after_shows.rss_mib);
    after_pss.push_back(run.after_shows.pss_mib);
    wakes.push_back(run.wakes_per_minute);
    cpu.push_back(run.cpu_ms_per_minute);
    if (run.first_show_ms) first.push_back(*run.first_show_ms);
    later.insert(later.end(), run.later_show_ms.begin(), run.later_show_ms.end());
  }
  std::printf("resident MiB never shown: %.0f\n", median(never));
  std::printf("resident MiB after %d shows: %.0f\n", shows, median(after));
  if (!hidden.empty()) std::printf("resident MiB hidden a long while: %.0f\n", median(hidden));
  std::printf("anonymous MiB never shown: %.0f\n", median(never_anonymous));
  if (!hidden.empty()) std::printf("anonymous MiB hidden a long while: %.0f\n", median(hidden_anonymous));
  std::printf("proportional MiB never shown: %.0f\n", median(never_pss));
  std::printf("proportional MiB after %d shows: %.0f\n", shows, median(after_pss));
  std::printf("wake-ups per minute hidden and off: %.0f\n", median(wakes));
  std::printf("CPU ms per minute hidden and off: %.0f\n", median(cpu));
  if (!hidden.empty()) {
    std::printf("wake-ups per minute hidden a long while: %.0f\n", median(hidden_wakes));
  }
  if (rest > 0ms) {
    std::printf("first show ms, the pointer %lld ms on the icon before the click: %.0f\n",
                static_cast<long long>(rest.count()), median(first));
  } else {
    std::printf("first show ms: %.0f\n", median(first));
  }
  std::printf("later show ms: %.0f\n", median(later));
  if (!after_release.empty()) {
    std::printf("show ms after the page was let go of: %.0f\n", median(after_release));
  }
  return 0;
}
