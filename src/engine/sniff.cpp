#include "engine/sniff.h"

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>
#include <system_error>

#include "engine/lowercase.h"
#include "sys/utf8.h"

namespace brindlemoor::engine {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// ---- TLS ClientHello --------------------------------------------------------------------------------------

constexpr std::uint8_t tls_handshake_record = 22;
constexpr std::uint8_t tls_client_hello = 1;
constexpr std::size_t tls_session_id_length_at = 43;
constexpr std::uint16_t tls_server_name_extension = 0;
constexpr std::uint8_t tls_host_name_type = 0;

std::size_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::size_t>(b[at]) << 8 | b[at + 1];
}

// Every length read here is checked against `bound`, the end of the first record or of the buffer, whichever
// comes first. When a length runs past it, more bytes can only help while the record has not fully arrived.
// A name found, unless it is longer than any host name can be.
SniffResult taken(std::string name) {
  if (name.size() > max_host_name) return SniffResult::not_found();
  return SniffResult::found(std::move(name));
}

SniffResult sniff_tls(std::span<const std::uint8_t> b) {
  const std::size_t length = b.size();
  if (length <= 4) return SniffResult::need_more();
  const std::size_t record_end = 5 + read_u16(b, 3);
  const std::size_t bound = std::min(length, record_end);
  const auto cut_short = [&] {
    return length < record_end ? SniffResult::need_more() : SniffResult::not_found();
  };

  if (bound < 6) return cut_short();
  if (b[5] != tls_client_hello) return SniffResult::not_found();
  if (bound < tls_session_id_length_at + 1) return cut_short();

  const std::size_t session_id = b[tls_session_id_length_at];
  if (46 + session_id > bound) return cut_short();
  const std::size_t compression_at = 46 + session_id + read_u16(b, 44 + session_id);
  if (compression_at >= bound) return cut_short();
  const std::size_t extensions_at = compression_at + 1 + b[compression_at];
  if (extensions_at + 2 > bound) return cut_short();

  const std::size_t extensions_end = extensions_at + 2 + read_u16(b, extensions_at);
  std::span<const std::uint8_t> server_names;
  for (std::size_t pos = extensions_at + 2;;) {
    if (pos >= extensions_end) return SniffResult::not_found();
    if (pos + 4 > bound) return cut_short();
    const std::size_t data_length = read_u16(b, pos + 2);
    if (pos + 4 + data_length > bound) return cut_short();
    if (read_u16(b, pos) == tls_server_name_extension) {
      server_names = b.subspan(pos + 4, data_length);
      break;
    }
    pos += 4 + data_length;
  }

  // The list's own 2-byte length is not needed: the extension's length bounds the entries.
  const std::size_t end = server_names.size();
  for (std::size_t i = 2;;) {
    if (i + 3 > end) return SniffResult::not_found();
    const std::size_t name_length = read_u16(server_names, i + 1);
    if (i + 3 + name_length > end) return cut_short();
    if (server_names[i] == tls_host_name_type) {
      const std::string_view name(reinterpret_cast<const char*>(server_names.data() + i + 3), name_length);
      if (!sys::utf8::is_valid(name)) return SniffResult::not_found();
      return taken(to_lowercase(name));
    }
    i += 3 + name_length;
  }
}

// ---- HTTP/1.x request -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 9> http_methods = {
    "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};

// A Host header value as the host it names: without a port, without brackets, lowercased.
std::string host_from_header(std::string_view raw_value) {
  const std::string decoded = sys::utf8::decode_lossy(raw_value);
  std::string_view v = sys::utf8::trim(decoded);

  // A port is cut only when it follows a single ':' ("::1" is a whole address, "fe80::1:2" ends in a port).
  if (const std::size_t colon = v.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = v.substr(colon + 1);
    const bool digits = std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && (colon == 0 || v[colon - 1] != ':')) v = v.substr(0, colon);
  }
  const auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!v.empty() && bracket(v.front())) v.remove_prefix(1);
  while (!v.empty() && bracket(v.back())) v.remove_suffix(1);
  return to_lowercase(v);
}

// CR LF, CR and LF are ASCII, and replacing ill-formed UTF-8 never merges or splits ASCII bytes, so lines and
// header names are found on the raw bytes; only the value of the Host line is decoded.
SniffResult sniff_http(std::string_view text) {
  const bool method = std::any_of(http_methods.begin(), http_methods.end(),
                                  [&](std::string_view m) { return text.starts_with(m); });
  if (!method) {
    const bool could_become = std::any_of(http_methods.begin(), http_methods.end(), [&](std::string_view m) {
      return text.size() < m.size() && m.starts_with(text);
    });
    return could_become ? SniffResult::need_more() : SniffResult::not_found();
  }

  const std::size_t block_end = text.find("\r\n\r\n");
  const bool complete = block_end != std::string_view::npos;
  const std::string_view block = text.substr(0, block_end);

  std::size_t line_end = block.find("\r\n");
  // Until the block is complete, the request line may still be arriving.
  if (complete && block.substr(0, line_end).find(" HTTP/") == std::string_view::npos) {
    return SniffResult::not_found();
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = block.find("\r\n", start);
    // The last line of a block that is not complete yet is still arriving.
    if (line_end == std::string_view::npos && !complete) break;
    const std::string_view line =
        block.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(sys::utf8::trim(line.substr(0, colon)), "host")) continue;
    return taken(host_from_header(line.substr(colon + 1)));
  }
  return complete || text.size() >= http_give_up_length ? SniffResult::not_found() : SniffResult::need_more();
}

// ---- routing keys -----------------------------------------------------------------------------------------

// Standard dotted-quad IPv4 and IPv6 text (an IPv6 address may end in a dotted quad); no zone suffix.
bool is_ip_literal(std::string_view host) {
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SniffResult& result) {
  switch (result.kind) {
    case SniffResult::Host:
      return out << "Host(\"" << result.host << "\")";
    case SniffResult::NotFound:
      return out << "NotFound";
    case SniffResult::NeedMore:
      return out << "NeedMore";
  }
  return out;
}

SniffResult sniff_host(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return SniffResult::need_more();
  if (bytes[0] == tls_handshake_record) return sniff_tls(bytes);
  return sniff_http(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view routing_domain(std::string_view host) {
  std::string_view t = host;
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  const std::size_t labels = static_cast<std::size_t>(std::count(t.begin(), t.end(), '.')) + 1;
  if (labels < 3 || is_ip_literal(host)) return host;

  // With three or more labels there are at least two dots in `t`.
  const std::size_t last_dot = t.rfind('.');
  const std::size_t before_dot = t.rfind('.', last_dot - 1);
  const std::string_view last = t.substr(last_dot + 1);
  const std::string_view before = t.substr(before_dot + 1, last_dot - before_dot - 1);
  const bool country_second_level =
      last.size() == 2 && (before.size() <= 3 || before == "gouv" || before == "kommune");
  const std::size_t keep = country_second_level ? 3 : 2;

  std::size_t tail = 0;
  for (std::size_t dropped = 0; dropped < labels - keep; ++dropped) tail = t.find('.', tail) + 1;
  return host.substr(tail);
}

}  // namespace brindlemoor::engine
