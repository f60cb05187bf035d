/*
 * Tests the gate that stands between a packet device and the stack. While the router reports that
 * no link can carry IPv6, a new IPv6 TCP connection attempt is not handed up: it is answered with
 * a reset written back to the device, and an IPv6 UDP packet is dropped without an answer. Every
 * other packet passes unchanged. The router's answer is reused for just under a second of the
 * injected clock. Resets made while the device is busy writing wait behind the stack's packet. The
 * fixture feeds packets through a shared in-memory device state and drives the io_context by hand
 * until each read completes.
 */
#include "engine/gate.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <vector>

#include "rt/asio_tokens.h"
#include "support/link_fixture.h"
#include "support/run_io.h"

namespace brindlemoor::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using stack::IpAddr;
namespace flags = stack::tcp_flags;

// A packet device in memory: packets queued for reading, packets written, and a switch that keeps writes from
// completing (the adapter not ready for writing) until it is opened again.
class FakeDevice final : public stack::PacketDevice {
 public:
  // Shared by the test and the device so the test can queue input, inspect output and hold writes
  // while the gate owns the device.
  struct State {
    explicit State(asio::io_context& io) : wake(io) {}
    std::deque<Result<Bytes>> in;
    std::vector<Bytes> out;
    // While true, write parks and try_write returns nullopt; the test must clear it and then call
    // kick() to release a parked writer.
    bool writes_held = false;
    asio::steady_timer wake;
    // Cancelling the timer ends a parked wait; the waiting loop then re-checks its condition, so a
    // kick with nothing changed just parks again.
    void kick() { wake.cancel(); }
  };
  explicit FakeDevice(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Waits until a packet is queued, then hands back either its bytes or its queued error, one
  // entry per call in queue order.
  asio::awaitable<Result<stack::Received>> read(std::span<std::uint8_t> buffer) override {
    while (s_->in.empty()) co_await park();
    Result<Bytes> next = std::move(s_->in.front());
    s_->in.pop_front();
    if (!next) co_return fail(next.error());
    std::copy(next->begin(), next->end(), buffer.begin());
    co_return stack::Received{next->size()};
  }
  // The non-waiting form: nullopt means nothing is queued, never an error.
  std::optional<Result<stack::Received>> try_read(std::span<std::uint8_t> buffer) override {
    if (s_->in.empty()) return std::nullopt;
    Result<Bytes> next = std::move(s_->in.front());
    s_->in.pop_front();
    if (!next) return Result<stack::Received>(fail(next.error()));
    std::copy(next->begin(), next->end(), buffer.begin());
    return Result<stack::Received>(stack::Received{next->size()});
  }
  // A held write stays parked until writes_held is cleared and kick() is called, which models a
  // device that is not ready for writing.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet, stack::Offload) override {
    while (s_->writes_held) co_await park();
    s_->out.emplace_back(packet.begin(), packet.end());
    co_return Result<void>{};
  }
  std::optional<Result<void>> try_write(std::span<const std::uint8_t> packet, stack::Offload) override {
    if (s_->writes_held) return std::nullopt;
    s_->out.emplace_back(packet.begin(), packet.end());
    return Result<void>{};
  }
  void cancel() override {}

 private:
  // Parks until kick() cancels the timer; the expiry at time_point::max never fires on its own,
  // and as_tuple turns the cancellation into a normal return instead of an exception.
  asio::awaitable<void> park() {
    s_->wake.expires_at(asio::steady_timer::time_point::max());
    co_await s_->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::shared_ptr<State> s_;
};

// Builds a test IPv6 address that differs only in its final byte.
IpAddr v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[15] = last;
  return IpAddr::v6(b);
}
IpAddr v4(std::uint8_t last) {
  std::array<std::uint8_t, 4> b{192, 0, 2, last};
  return IpAddr::v4(b);
}

const IpAddr app6 = v6(1), site6 = v6(2), app4 = v4(1), site4 = v4(2);

// Builds a full IPv4 or IPv6 TCP packet from the source port 40000 to the destination port 443;
// the buffer is sized to 1500 and then cut to the length write_tcp_packet reports.
Bytes tcp(const IpAddr& src, const IpAddr& dst, std::uint8_t fl, std::uint32_t seq = 1000, Bytes payload = {},
          Bytes options = {}) {
  Bytes out(1500);
  stack::TcpSegment seg{.src_port = 40000,
                        .dst_port = 443,
                        .seq = seq,
                        .ack = 0,
                        .flags = fl,
                        .window = 65535,
                        .options = options,
                        .payload = payload};
  out.resize(stack::write_tcp_packet(out, src, dst, seg));
  return out;
}
// A UDP packet from port 40000 to 53 with a three-byte payload, trimmed to its written length.
Bytes udp(const IpAddr& src, const IpAddr& dst) {
  Bytes out(1500);
  const Bytes payload = {1, 2, 3};
  out.resize(stack::write_udp_packet(out, src, dst, 40000, 53, payload));
  return out;
}

class GateTest : public ::testing::Test {
 protected:
  // io is declared first, so it already exists when the state's timer is built from it here.
  GateTest() : state(std::make_shared<FakeDevice::State>(io)) {
    // The fixture's only link has IPv6 working, so IPv6 is usable until a test calls
    // ipv6_off(true).
    net::testing::add_link(*registry, {.id = "eth0", .ipv6 = "2001:db8::10", .ipv6_ok = true});
    router = std::make_shared<net::Router>(registry, net::RouterSettings{});
    // The clock lambda returns the fixture's `now`, so tests move time only by changing that
    // field.
    gate.emplace(std::make_unique<FakeDevice>(state), router, [this] { return now; });
  }

  // Switching ipv4_only on makes the router treat IPv6 as not carried, whatever the link reports.
  void ipv6_off(bool off) {
    net::RouterSettings settings;
    settings.ipv4_only = off;
    router->apply_settings(settings);
  }
  void queue(Result<Bytes> packet) {
    state->in.push_back(std::move(packet));
    // Wakes a read parked on the empty queue.
    state->kick();
  }

  // Runs the io_context until `done` holds (bounded).
  bool run_until(const std::function<bool()>& done) { return brindlemoor::testing::run_io_until(io, done); }

  // One read through the gate: the bytes it gave, or its error.
  Result<Bytes> read() {
    // Set by the spawned coroutine; an empty value after the bounded run means the read never
    // completed.
    std::optional<Result<Bytes>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Bytes buffer(65536);
          Result<stack::Received> n = co_await gate->read(buffer);
          if (!n)
            got.emplace(fail(n.error()));
          else
            got.emplace(Bytes(buffer.begin(), buffer.begin() + n->length));
        },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    // When the read did not finish in time, the EXPECT above has already failed and the caller
    // gets an error instead of a crash.
    return got.value_or(fail(ErrorKind::other, "no read"));
  }

  // Reads, then returns what was written to the device meanwhile.
  std::vector<Bytes> refused(Bytes packet) {
    queue(std::move(packet));
    // The gate only returns from read with a packet it passes up, so getting this marker back
    // proves the packet before it was taken and dealt with.
    queue(tcp(app4, site4, flags::ack));  // a marker that passes
    EXPECT_EQ(read().value(), tcp(app4, site4, flags::ack));
    // Hands over whatever the gate wrote during the read and empties the list for the next call.
    return std::exchange(state->out, {});
  }

  asio::io_context io;
  std::shared_ptr<FakeDevice::State> state;
  std::shared_ptr<net::LinkRegistry> registry = std::make_shared<net::LinkRegistry>();
  std::shared_ptr<net::Router> router;
  // Starts one hour into the clock rather than at the epoch, so time can be advanced by hand from
  // a non-zero point.
  Gate::Clock::time_point now = Gate::Clock::time_point(std::chrono::hours(1));
  // Optional so the gate can be built in the constructor body after the router it needs.
  std::optional<Gate> gate;
};

// Only a SYN without ACK and IPv6 UDP are refused. Connection replies, data, FIN, ICMPv6,
// fragments and unparseable bytes all pass unchanged, and nothing is written back.
TEST_F(GateTest, EverythingButNewIpv6FlowsPassesUnchangedWhileIpv6CannotBeCarried) {
  ipv6_off(true);
  Bytes fragment(1500);
  const Bytes syn_bytes = tcp(app6, site6, flags::syn);
  // The fragment carries the SYN's TCP bytes after its IPv6 header, so the gate would have to
  // reassemble it to see a SYN.
  fragment.resize(stack::write_ip_fragment(fragment, app6, site6, stack::proto_tcp, 7, 0, true,
                                           std::span(syn_bytes).subspan(stack::ipv6_header_len)));
  const Bytes echo =
      stack::build_icmp_packet(app6, site6, std::vector<std::uint8_t>{128, 0, 0, 0, 0, 1, 0, 1});
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"IPv4 SYN", tcp(app4, site4, flags::syn)},
      {"IPv4 UDP", udp(app4, site4)},
      {"IPv6 SYN+ACK", tcp(app6, site6, flags::syn | flags::ack)},
      {"IPv6 data", tcp(app6, site6, flags::ack | flags::psh, 5, {1, 2, 3})},
      {"IPv6 FIN", tcp(app6, site6, flags::fin | flags::ack)},
      {"ICMPv6 echo", echo},
      {"IPv6 fragment holding a SYN", fragment},
      {"not an IP packet", Bytes{0x00, 0x01, 0x02}},
      {"cut IPv6 header", Bytes(syn_bytes.begin(), syn_bytes.begin() + 30)},
  };
  for (const auto& [name, packet] : cases) {
    queue(packet);
    Result<Bytes> got = read();
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, packet) << name;
  }
  EXPECT_TRUE(state->out.empty());
}

TEST_F(GateTest, RefusedSynIsAnsweredWithAResetAndNeverReachesTheStack) {
  ipv6_off(true);
  struct Case {
    std::uint32_t seq;
    Bytes payload;
    Bytes options;
    // Expected acknowledgment: seq plus payload length plus one for the SYN, modulo 2^32.
    std::uint32_t ack;
  };
  // Worked: 1000+0+1 = 1001; 1000+5+1 = 1006; 0xffffffff+1 wraps to 0; 0xfffffffe+2+1 wraps to 1.
  const std::vector<Case> cases = {
      {1000, {}, {}, 1001},
      {1000, {1, 2, 3, 4, 5}, {2, 4, 0x05, 0xb4}, 1006},  // data and options: the options are not counted
      {0xffffffff, {}, {}, 0},                            // wraps modulo 2^32
      {0xfffffffe, {9, 9}, {}, 1},
  };
  for (const Case& c : cases) {
    // PSH is set beside SYN to show that extra flags do not stop the segment from counting as a
    // new connection.
    const std::vector<Bytes> out =
        refused(tcp(app6, site6, flags::syn | flags::psh, c.seq, c.payload, c.options));
    ASSERT_EQ(out.size(), 1u);
    const Bytes& reset = out[0];
    // 40 bytes of IPv6 header plus a 20-byte TCP header with no options and no payload.
    ASSERT_EQ(reset.size(), 60u);
    // IPv6 header: version 6, class and flow label 0, payload 20, next header TCP, hop limit 64.
    EXPECT_EQ(Bytes(reset.begin(), reset.begin() + 8), (Bytes{0x60, 0, 0, 0, 0, 20, 6, 64}));
    // The reset travels back, so its source is the site and its destination is the app.
    EXPECT_TRUE(std::equal(site6.bytes.begin(), site6.bytes.end(), reset.begin() + 8));
    EXPECT_TRUE(std::equal(app6.bytes.begin(), app6.bytes.end(), reset.begin() + 24));
    const Bytes tcp_header(reset.begin() + 40, reset.end());
    const std::uint32_t ack = c.ack;
    const Bytes expected_head = {0x01,
                                 0xbb,
                                 0x9c,
                                 0x40,  // ports swapped: 443 -> 40000
                                 0,
                                 0,
                                 0,
                                 0,  // sequence 0
                                 std::uint8_t(ack >> 24),
                                 std::uint8_t(ack >> 16),
                                 std::uint8_t(ack >> 8),
                                 std::uint8_t(ack),
                                 0x50,
                                 0x14,  // data offset 5, RST|ACK
                                 0,
                                 0};  // window 0
    // Bytes 16 and 17 hold the checksum, which is checked as a whole below rather than by value.
    EXPECT_EQ(Bytes(tcp_header.begin(), tcp_header.begin() + 16), expected_head) << c.seq;
    EXPECT_EQ(Bytes(tcp_header.begin() + 18, tcp_header.end()), (Bytes{0, 0}));  // urgent pointer
    EXPECT_TRUE(stack::transport_checksum_ok(6, site6.span(), app6.span(), stack::proto_tcp, tcp_header));
  }
}

TEST_F(GateTest, Ipv6UdpVanishesAndSynsPassWhenALinkCarriesIpv6) {
  ipv6_off(true);
  // With IPv6 off, UDP is dropped silently: no reset or other answer is written.
  EXPECT_TRUE(refused(udp(app6, site6)).empty());

  ipv6_off(false);
  // Moving the clock a full second ensures the answer cached during the refusal above is worked
  // out again.
  now += std::chrono::seconds(1);
  for (const Bytes& packet : {tcp(app6, site6, flags::syn), udp(app6, site6)}) {
    queue(packet);
    EXPECT_EQ(read().value(), packet);
  }
  EXPECT_TRUE(state->out.empty());
}

TEST_F(GateTest, TheAnswerIsReusedForLessThanAFullSecond) {
  // The first matching packet always asks the router.
  ipv6_off(true);
  EXPECT_EQ(refused(tcp(app6, site6, flags::syn)).size(), 1u);
  // The link comes back, but the answer stands for the rest of the second, for TCP and UDP alike.
  ipv6_off(false);
  // Worked: the answer was made at `now`; 999 ms later it is still in use, so the SYN is still
  // refused although IPv6 is back.
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(refused(tcp(app6, site6, flags::syn)).size(), 1u);
  EXPECT_TRUE(refused(udp(app6, site6)).empty());
  // A full second after the answer was worked out, it is worked out again.
  now += std::chrono::milliseconds(1);
  const Bytes syn = tcp(app6, site6, flags::syn);
  queue(syn);
  EXPECT_EQ(read().value(), syn);
  // And a link that goes away within the second is not noticed until then.
  ipv6_off(true);
  // 500 ms after the fresh answer, the cached "usable" answer still holds, so the SYN passes
  // although IPv6 was just switched off.
  now += std::chrono::milliseconds(500);
  queue(syn);
  EXPECT_EQ(read().value(), syn);
}

TEST_F(GateTest, ABusyWriteSideKeepsOnlyTheNewestResetAndSendsItAfterTheStacksPacket) {
  ipv6_off(true);
  state->writes_held = true;
  const Bytes stack_packet = tcp(app4, site4, flags::ack);
  bool written = false;
  // This write parks in the device because writes are held, and it keeps the gate's write side
  // busy.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await gate->write(stack_packet);
        written = true;
      },
      asio::detached);
  io.restart();
  // Runs the write up to its park before any packets arrive.
  io.poll();

  queue(tcp(app6, site6, flags::syn, 100));
  queue(tcp(app6, site6, flags::syn, 200));
  queue(udp(app4, site4));
  // Both SYNs are refused and skipped, and the UDP packet is returned. Only the reset for the SYN
  // with seq 200 is kept, since a newer reset replaces an older one while writes are blocked.
  EXPECT_EQ(read().value(), udp(app4, site4));
  EXPECT_TRUE(state->out.empty());
  // A packet offered without waiting meanwhile is not taken, so it can't overtake the one being written.
  EXPECT_FALSE(gate->try_write(stack_packet).has_value());

  state->writes_held = false;
  state->kick();
  ASSERT_TRUE(run_until([&] { return written; }));
  // Exactly two writes: the stack's packet first, then one reset; the reset for seq 100 was never
  // written.
  ASSERT_EQ(state->out.size(), 2u);
  EXPECT_EQ(state->out[0], stack_packet);
  const auto reset = stack::parse_packet(state->out[1]);
  ASSERT_TRUE(reset && reset->tcp());
  // 200 + 1 for the SYN.
  EXPECT_EQ(reset->tcp()->ack, 201u);
}

TEST_F(GateTest, WritesWithoutWaitingGoStraightToTheDevice) {
  const Bytes packet = tcp(app4, site4, flags::ack);
  // No refusal is pending and writes are not held, so the packet is written at once.
  std::optional<Result<void>> written = gate->try_write(packet);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(state->out, std::vector<Bytes>{packet});
}

TEST_F(GateTest, BurstReadsSkipRefusedPacketsAndErrorsPassUp) {
  ipv6_off(true);
  Bytes buffer(65536);
  queue(udp(app6, site6));
  queue(tcp(app6, site6, flags::syn));
  queue(udp(app4, site4));
  // One burst read drops the IPv6 UDP packet, refuses the SYN and returns the IPv4 UDP packet
  // behind them.
  std::optional<Result<stack::Received>> got = gate->try_read(buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + (*got)->length), udp(app4, site4));
  // The queue is empty now, so the burst read reports nothing rather than an error.
  EXPECT_FALSE(gate->try_read(buffer).has_value());
  // The reset made during the burst goes out before the next read waits.
  queue(fail(ErrorKind::other, "device gone"));
  // The device error is returned as the gate's own error, unchanged.
  Result<Bytes> failed = read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "device gone");
  // The one write is the SYN's reset, sent before the waiting read took the failing entry.
  EXPECT_EQ(state->out.size(), 1u);
}

}  // namespace
}  // namespace brindlemoor::engine
