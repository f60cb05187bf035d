#include "engine/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brindlemoor::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

SniffResult sniff(const Bytes& b) {
  return sniff_host(b);
}
SniffResult sniff(std::string_view s) {
  return sniff_host({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void append(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

struct NameEntry {
  std::uint8_t type;
  std::string name;
  std::size_t declared_length;  // the entry's length field
};

// A ClientHello record with a session id, two cipher suites, one other extension and then server_name.
// `record_length` overrides the record header's length field when given.
Bytes client_hello(const std::vector<NameEntry>& names, std::optional<std::size_t> record_length = {}) {
  Bytes sni;
  put16(sni, 0);  // list length, not read
  for (const auto& e : names) {
    sni.push_back(e.type);
    put16(sni, e.declared_length);
    append(sni, e.name);
  }
  Bytes extensions = {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d};  // supported_groups
  put16(extensions, 0);
  put16(extensions, sni.size());
  extensions.insert(extensions.end(), sni.begin(), sni.end());

  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0xab);  // random
  body.push_back(4);                    // session id
  body.insert(body.end(), {1, 2, 3, 4});
  put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {1, 0});  // compression methods
  put16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());

  Bytes hello = {22, 3, 1};
  put16(hello, record_length.value_or(body.size() + 4));
  hello.push_back(1);
  hello.insert(hello.end(),
               {0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())});
  hello.insert(hello.end(), body.begin(), body.end());
  return hello;
}

NameEntry host_name(std::string name) {
  return {0, name, name.size()};
}

const SniffResult need_more = SniffResult::need_more();
const SniffResult not_found = SniffResult::not_found();
SniffResult host(std::string h) {
  return SniffResult::found(std::move(h));
}

TEST(SniffTls, RecordHeaderAndHandshakeType) {
  EXPECT_EQ(sniff(Bytes{}), need_more);
  EXPECT_EQ(sniff(Bytes{22}), need_more);
  EXPECT_EQ(sniff(Bytes{22, 3, 1, 0, 0}), not_found);  // empty record
  EXPECT_EQ(sniff(Bytes{22, 3, 1, 2, 0}), need_more);  // 512-byte record still arriving
  EXPECT_EQ(sniff(Bytes{22, 3, 1, 2, 0, 2}), not_found);
  EXPECT_EQ(sniff(Bytes{22, 3, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0}), not_found);
}

TEST(SniffTls, ServerNameIsLowercasedIncludingNonAscii) {
  EXPECT_EQ(sniff(client_hello({host_name("WWW.Example.COM")})), host("www.example.com"));
  EXPECT_EQ(sniff(client_hello({host_name("B\xC3\x9C"
                                          "CHER.DE")})),
            host("b\xC3\xBC"
                 "cher.de"));
  EXPECT_EQ(sniff(client_hello({host_name("")})), host(""));
  EXPECT_EQ(sniff(client_hello({host_name("bad\xFF.com")})), not_found);
  EXPECT_EQ(sniff(client_hello({})), not_found);  // server_name without entries
}

TEST(SniffTls, SkipsEntriesOfOtherNameTypes) {
  EXPECT_EQ(sniff(client_hello({{1, "other", 5}, host_name("second.example")})), host("second.example"));
}

TEST(SniffTls, EveryStrictPrefixOfAHelloNeedsMore) {
  const Bytes hello = client_hello({host_name("example.com")});
  for (std::size_t n = 1; n < hello.size(); ++n) {
    EXPECT_EQ(sniff(Bytes(hello.begin(), hello.begin() + n)), need_more) << n << " bytes";
  }
}

TEST(SniffTls, ARecordThatEndsEarlyIsNotFound) {
  const Bytes hello = client_hello({host_name("example.com")});
  // Cut inside the extensions, once with the record still arriving and once with a record that ends there.
  const std::size_t cut = hello.size() - 8;
  EXPECT_EQ(sniff(Bytes(hello.begin(), hello.begin() + cut)), need_more);
  Bytes ends_at_cut = client_hello({host_name("example.com")}, cut - 5);
  ends_at_cut.resize(cut);
  EXPECT_EQ(sniff(ends_at_cut), not_found);
  // Bytes after the first record are never read.
  Bytes with_more = ends_at_cut;
  with_more.insert(with_more.end(), hello.begin() + cut, hello.end());
  EXPECT_EQ(sniff(with_more), not_found);
}

TEST(SniffTls, NameLongerThanItsExtension) {
  // The entry claims 40 bytes; the extension holds 11. The record is complete, so more bytes cannot help.
  EXPECT_EQ(sniff(client_hello({{0, "example.com", 40}})), not_found);
  // The same with a record header announcing more bytes than have arrived.
  Bytes hello = client_hello({{0, "example.com", 40}});
  const std::size_t declared = hello.size() - 5 + 100;
  hello[3] = static_cast<std::uint8_t>(declared >> 8);
  hello[4] = static_cast<std::uint8_t>(declared);
  EXPECT_EQ(sniff(hello), need_more);
}

TEST(SniffHttp, HostHeaderValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Example.COM:8080", "example.com"},
      {"example.com:", "example.com"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"fe80::1:2", "fe80::1"},
      {"a:b", "a:b"},
      {":80", ""},
      {"[[x]]]", "x"},
      {"\xC3\x84.example", "\xC3\xA4.example"},
      {"a\xFF"
       "b.com",
       "a\xEF\xBF\xBD"
       "b.com"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n"), host(expected)) << value;
  }
}

TEST(SniffHttp, HeaderNameInAnyCaseWithWhiteSpace) {
  EXPECT_EQ(sniff("GET / HTTP/1.1\r\nAccept: */*\r\n \thOsT \t:\t a.example \r\n\r\n"), host("a.example"));
  // Unicode white space (U+00A0) around the name and the value.
  EXPECT_EQ(sniff("GET / HTTP/1.1\r\n\xC2\xA0Host:\xC2\xA0"
                  "b.example\xC2\xA0\r\n\r\n"),
            host("b.example"));
  EXPECT_EQ(sniff("GET / HTTP/1.1\r\nX-Host: no\r\nHost: first\r\nHost: second\r\n\r\n"), host("first"));
  // An ill-formed byte in another line does not stop the search.
  EXPECT_EQ(sniff("GET /\xFF HTTP/1.1\r\nX\xC3: y\r\nHost: c.example\r\n\r\n"), host("c.example"));
}

TEST(SniffHttp, MissingHostIsGivenUpWhenCompleteOrLong) {
  const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n";
  EXPECT_EQ(sniff(head + "\r\n"), not_found);
  EXPECT_EQ(sniff(head), need_more);
  std::string padded = head + "X-Pad: " + std::string(http_give_up_length, 'p');
  padded.resize(http_give_up_length - 1);
  EXPECT_EQ(sniff(padded), need_more);
  padded += 'p';
  EXPECT_EQ(sniff(padded), not_found);
}

// A name is at most as long as DNS allows; a longer one gives no host, from TLS and HTTP alike.
TEST(SniffHost, NamesLongerThanDnsAllowsAreNotTaken) {
  const std::string longest = std::string(max_host_name - 4, 'a') + ".com";
  const std::string longer = "a" + longest;
  EXPECT_EQ(sniff(client_hello({host_name(longest)})), host(longest));
  EXPECT_EQ(sniff(client_hello({host_name(longer)})), not_found);
  EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: " + longest + ":443\r\n\r\n"), host(longest));
  EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: " + longer + "\r\n\r\n"), not_found);
  // A name of many kilobytes: still arriving, then given up with the rest of the buffer.
  std::string huge = "GET / HTTP/1.1\r\nHost: " + std::string(16000, 'x');
  EXPECT_EQ(sniff(huge), need_more);
  EXPECT_EQ(sniff(huge + "\r\n"), not_found);
  huge.resize(http_give_up_length, 'x');
  EXPECT_EQ(sniff(huge), not_found);
}

TEST(SniffHttp, RequestLine) {
  EXPECT_EQ(sniff("GET /\r\nHost: a.example\r\n\r\n"), not_found);
  EXPECT_EQ(sniff("GET /\r\nHost: a.example\r\n"), host("a.example"));
  // A line still arriving may be cut at a read boundary: only its end makes it count.
  EXPECT_EQ(sniff("GET /\r\nHost: a.exa"), need_more);
  EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: a.example\r"), need_more);
  EXPECT_EQ(sniff("GET / HTTP/1.1\nHost: a.example\n\n"), need_more);  // a lone LF separates nothing
}

TEST(SniffHttp, MethodTokens) {
  const std::vector<std::pair<std::string, SniffResult>> cases = {
      {"G", need_more},
      {"OPTIO", need_more},
      {"OPTIONS", need_more},
      {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", host("a.example")},
      {"TRACE / HTTP/1.1\r\nHost: t\r\n\r\n", host("t")},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", not_found},
      {"GETS / HTTP/1.1\r\nHost: a\r\n\r\n", not_found},
      {"SSH-2.0-client_1.0\r\n", not_found},
      {"\x15\x03\x01", not_found},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sniff(input), expected) << input;
}

TEST(RoutingDomain, KeepsTheSiteLabels) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"localhost", "localhost"},
      {"shop.com", "shop.com"},
      {"shop.com.", "shop.com."},
      {"a.shop.com", "shop.com"},
      {"a.shop.com.", "shop.com."},
      {"a.b.shop.co.uk", "shop.co.uk"},
      {"a.shop.com.au", "shop.com.au"},
      {"a.shop.de", "shop.de"},
      {"a.bc.de", "a.bc.de"},
      {"img.service.gouv.fr", "service.gouv.fr"},
      {"x.oslo.kommune.no", "oslo.kommune.no"},
      {"a.b.shop.de..", "shop.de.."},
      {"..", ".."},
      {"a..b", ".b"},  // empty labels count
      {"192.0.2.10", "192.0.2.10"},
      {"1.2.3.4.", "3.4."},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"300.2.3.4", "3.4"},
  };
  for (const auto& [name, expected] : cases) {
    const std::string_view key = routing_domain(name);
    EXPECT_EQ(key, expected) << name;
    EXPECT_EQ(key.data() + key.size(), name.data() + name.size()) << "not a tail of " << name;
  }
}

}  // namespace
}  // namespace brindlemoor::engine
