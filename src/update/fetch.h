#pragma once
// Fetching a feed answer or a package over HTTPS. The updater talks to a `Fetcher`; the real one is libcurl,
// restricted to https (redirects included). Tests hand it their own certificate authority.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "rt/error.h"

namespace brindlemoor::update {

// Well above the largest package a release has ever had, and small enough to keep in memory.
inline constexpr std::uint64_t largest_download = std::uint64_t{256} << 20;

struct FetchRequest {
  std::string url;
  // For the whole exchange, connecting included.
  std::chrono::milliseconds timeout{30000};
  // Once stop is requested the exchange ends, within about a second even while the server sends nothing,
  // with an error of kind `cancelled`.
  std::stop_token stop;
  // The most the body may hold. A larger announced length ends the exchange before any of the body is
  // handed over; a body that grows past it ends the exchange there. Either is an error of kind
  // `invalid_input` that names the limit.
  std::uint64_t max_bytes = largest_download;
};

// A handler's error ends the exchange at once: `get` then gives that error.
struct FetchHandlers {
  // Once, when the response's body begins (or when the exchange ends without one): the announced length, as
  // the server claims it.
  std::function<Result<void>(std::optional<std::uint64_t> content_length)> on_start;
  // For each piece of the body, in order.
  std::function<Result<void>(std::span<const std::uint8_t> chunk)> on_chunk;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // GETs `request.url` and hands its body to `handlers`. Success needs a 2xx status; any other status is the
  // error "the update server answered with status code {}", and its body is not handed over.
  virtual Result<void> get(const FetchRequest& request, const FetchHandlers& handlers) = 0;
};

struct FetchSettings {
  // Certificate authorities to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Whether the proxy of the environment ("https_proxy", ...) is used.
  bool use_environment_proxy = true;
  std::string user_agent = "Brindlemoor";
};

std::shared_ptr<Fetcher> curl_fetcher(FetchSettings settings = {});

}  // namespace brindlemoor::update
