/*
 * Implements `Fetcher` with one libcurl easy handle per `get` call, run on the calling thread.
 * `get` refuses any address that is not https and lets only https be used, redirects included. A
 * `Transfer` record is shared by the body callback and the progress callback. It checks the
 * status, the size limit and the stop token, and records why it ended a transfer. After the
 * transfer, errors are ranked in this order: a recorded refusal, then cancellation, then a status
 * outside 2xx, then libcurl's own error.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <span>
#include <string>

#include "update/feed.h"
#include "update/fetch.h"

namespace brindlemoor::update {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool global_ready() {
  // A function-local static is set up once, even across threads. A failed start is remembered and
  // never tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What one transfer's callbacks share.
struct Transfer {
  CURL* easy = nullptr;
  const FetchHandlers* handlers = nullptr;
  std::stop_token stop;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  long status = 0;
  // Why a handler ended the transfer.
  std::optional<Error> refused;

  // Turns a handler's result into libcurl's keep-going answer and keeps the handler's error for
  // `get` to return.
  bool keep(Result<void> handled) {
    if (handled) return true;
    refused = std::move(handled.error());
    return false;
  }

  // Runs only once, on the first body piece or after a success with no body. `length` stays -1
  // when the server announced no length.
  bool start() {
    if (started) return true;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The announced length is only a claim: it decides nothing but an early refusal.
    if (length >= 0 && static_cast<std::uint64_t>(length) > max_bytes) {
      refused = Error(ErrorKind::invalid_input,
                      fmt::format("the update server announced {} bytes, more than the {} bytes expected",
                                  length, max_bytes));
      return false;
    }
    if (!handlers->on_start) return true;
    return keep(
        handlers->on_start(length >= 0 ? std::optional(static_cast<std::uint64_t>(length)) : std::nullopt));
  }

  bool take(std::span<const std::uint8_t> chunk) {
    // `received` never exceeds `max_bytes`, so the subtraction cannot wrap. With a limit of 100,
    // 90 received and a piece of 20, 20 > 10 is refused before `on_chunk` sees that piece.
    if (chunk.size() > max_bytes - received) {
      refused = Error(ErrorKind::invalid_input,
                      fmt::format("the update server sent more than the {} bytes expected", max_bytes));
      return false;
    }
    received += chunk.size();
    // Empty pieces are counted but not handed to `on_chunk`.
    return !handlers->on_chunk || chunk.empty() || keep(handlers->on_chunk(chunk));
  }
};

bool success_status(long status) {
  return status >= 200 && status < 300;
}

// Nothing may be thrown through libcurl's C frames: a handler that throws (memory running out, say) ends
// the transfer with its cause as the error.
template <class F>
bool guarded(Transfer& transfer, F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    transfer.refused = Error(ErrorKind::other, fmt::format("the download could not be kept: {}", e.what()));
  } catch (...) {
    transfer.refused = Error(ErrorKind::other, "the download could not be kept");
  }
  return false;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // The status is read once, when the first body piece arrives, and stays cached for `get`.
  if (transfer.status == 0) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  // A body that does not belong to a success is not handed over; returning short ends the transfer.
  if (!success_status(transfer.status)) return 0;
  const auto length = size * count;
  const bool kept = guarded(transfer, [&] {
    return transfer.start() && transfer.take({reinterpret_cast<const std::uint8_t*>(data), length});
  });
  // Any count other than `length` makes libcurl stop with a write error. A refusal recorded just
  // before is what `get` then reports.
  return kept ? length : 0;
}

// libcurl calls this often while bytes move and about once a second while they do not, connecting included;
// a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

Error status_error(long status) {
  return Error(ErrorKind::other, fmt::format("the update server answered with status code {}", status));
}

// Anything not listed here, including a write error, is `other`.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timed_out;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connection_refused;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::unsupported;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::other;
  }
}

std::unexpected<Error> cancelled() {
  return fail(ErrorKind::cancelled, "the request to the update server was stopped");
}

class CurlFetcher final : public Fetcher {
 public:
  explicit CurlFetcher(FetchSettings settings) : settings_(std::move(settings)) {}

  Result<void> get(const FetchRequest& request, const FetchHandlers& handlers) override {
    if (!global_ready())
      return fail(ErrorKind::other, "the request could not be made: libcurl did not start");
    if (!is_https(request.url)) {
      return fail(ErrorKind::unsupported, "the request was refused: the address must use https");
    }
    Easy easy(curl_easy_init());
    if (!easy) return fail(ErrorKind::other, "the request could not be made: libcurl did not start");
    CURL* e = easy.get();
    // Checked before any setup, so a stop that was already requested makes no connection.
    if (request.stop.stop_requested()) return cancelled();
    Transfer transfer;
    transfer.easy = e;
    transfer.handlers = &handlers;
    transfer.stop = request.stop;
    transfer.max_bytes = request.max_bytes;
    // libcurl writes its detailed message here, so the buffer must outlive `curl_easy_perform`.
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The limit is at least 1 ms, because 0 means no time limit to libcurl.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    // Progress reporting must be turned on, or `on_progress` is never called and a stop would go
    // unnoticed.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    if (settings_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file->c_str());
    // An empty proxy string turns off every proxy, including those named in the environment.
    if (!settings_.use_environment_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");

    const CURLcode code = curl_easy_perform(e);
    // A refusal comes first because libcurl reports it only as a generic write or abort code.
    if (transfer.refused) return fail(std::move(*transfer.refused));
    if (code == CURLE_ABORTED_BY_CALLBACK) return cancelled();
    // With no body, `on_body` never ran, so the status has not been read yet.
    if (transfer.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.status);
    // A 404 with an empty body finishes with CURLE_OK, so the status must be checked here as well.
    if (transfer.status != 0 && !success_status(transfer.status)) return fail(status_error(transfer.status));
    if (code != CURLE_OK) {
      std::string why = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
      // The library words a time-out after the step that it cut short ("SSL connection timeout" in the
      // handshake); the page knows a time-out by "timed out", whichever step it was.
      if (code == CURLE_OPERATION_TIMEDOUT && why.find("timed out") == std::string::npos)
        why = fmt::format("timed out ({})", why);
      return fail(kind_of(code), fmt::format("the request to the update server failed: {}", why));
    }
    // A success with an empty body never called `on_start`, so it is called now. `start` returns
    // at once if it already ran.
    if (!guarded(transfer, [&] { return transfer.start(); })) return fail(std::move(*transfer.refused));
    return {};
  }

 private:
  FetchSettings settings_;
};

}  // namespace

std::shared_ptr<Fetcher> curl_fetcher(FetchSettings settings) {
  return std::make_shared<CurlFetcher>(std::move(settings));
}

}  // namespace brindlemoor::update
