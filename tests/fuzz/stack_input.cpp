// The stack's packet input path: the parser, then a whole stack over an in-memory device fed with the input
// cut into packets (2-byte big-endian length, then the packet). TCP and UDP checksums are put right before a
// packet goes in, so mutations reach the connection state instead of stopping at the checksum test. Accepted
// streams are read, written, shut down and released, so the stream side runs against whatever state the
// packets made.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "stack/stack.h"

namespace {

using namespace brindlemoor;
using namespace brindlemoor::stack;
using Bytes = std::vector<std::uint8_t>;

class ScriptedDevice final : public PacketDevice {
 public:
  explicit ScriptedDevice(std::deque<Bytes> packets) : packets_(std::move(packets)) {}
  asio::awaitable<Result<Received>> read(std::span<std::uint8_t> buffer) override {
    if (packets_.empty()) co_return fail(ErrorKind::other, "end of input");
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    std::size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    co_return Received{n};
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet, Offload) override {
    // Whatever the stack writes must itself parse.
    if (!parse_packet(packet)) std::abort();
    co_return Result<void>{};
  }
  void cancel() override {}

 private:
  std::deque<Bytes> packets_;
};

void fix_checksum(Bytes& packet) {
  auto view = parse_packet(packet);
  if (!view || view->fragment) return;
  std::size_t offset = static_cast<std::size_t>(view->payload.data() - packet.data());
  std::size_t field;
  if (view->tcp()) {
    field = offset + 16;
  } else if (view->udp()) {
    field = offset + 6;
  } else {
    return;
  }
  packet[field] = packet[field + 1] = 0;
  IpAddr src = IpAddr::from_bytes(view->src), dst = IpAddr::from_bytes(view->dst);
  std::uint32_t sum =
      pseudo_header_sum(src, dst, view->protocol, static_cast<std::uint32_t>(view->payload.size()));
  std::uint16_t c = checksum_finish(checksum_add(sum, view->payload));
  packet[field] = static_cast<std::uint8_t>(c >> 8);
  packet[field + 1] = static_cast<std::uint8_t>(c);
}

asio::awaitable<void> use_tcp(TcpStream s, std::uint8_t how) {
  std::uint8_t buf[512];
  const std::uint8_t out[300] = {1, 2, 3};
  if (how & 1) (void)co_await s.write({out, sizeof out});
  if (how & 2) (void)co_await s.read(buf);
  if (how & 4) (void)co_await s.shutdown();
  if (how & 8) (void)co_await s.read(buf);
}

asio::awaitable<void> use_udp(UdpStream s) {
  std::uint8_t buf[2048];
  auto n = co_await s.receive(buf);
  if (n && *n > 0) (void)co_await s.send({buf, *n});
}

asio::awaitable<void> accept_all(Stack& stack, std::uint8_t how) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto item = co_await stack.accept();
    if (!item) co_return;
    if (auto* tcp = std::get_if<TcpStream>(&*item)) {
      asio::co_spawn(ex, use_tcp(std::move(*tcp), how++), asio::detached);
    } else if (auto* udp = std::get_if<UdpStream>(&*item)) {
      asio::co_spawn(ex, use_udp(std::move(*udp)), asio::detached);
    } else if (auto* raw = std::get_if<TransportPacket>(&*item)) {
      (void)raw->send_back(raw->payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::deque<Bytes> packets;
  while (in.size() >= 2 && packets.size() < 64) {
    std::size_t len = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    Bytes p(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(2 + len);
    // The parser alone, on the raw bytes: every slice must lie inside the packet.
    if (auto view = parse_packet(p)) {
      auto whole = view->bytes();
      if (whole.data() < p.data() || whole.data() + whole.size() > p.data() + p.size()) std::abort();
    }
    fix_checksum(p);
    packets.push_back(std::move(p));
  }

  asio::io_context io;
  StackConfig config;
  config.mtu = 1500;
  config.reassembly_memory = 64 * 1024;
  auto stack = Stack::start(io.get_executor(), std::make_unique<ScriptedDevice>(std::move(packets)), config);
  asio::co_spawn(io, accept_all(stack, size > 0 ? data[0] : 0), asio::detached);
  // Everything that is ready runs; timers are left (the input is over before they matter).
  while (io.poll() > 0) {
  }
  stack.stop();
  while (io.poll() > 0) {
  }
  return 0;
}
