// The TCP state machine, case by case: a connection is driven into each state through the in-memory device,
// one segment (or a step of the clock) comes in, and the next state and what the stack sent are checked.
// Time only moves when a case steps the clock.

#include <gtest/gtest.h>

#include "support/stack_harness.h"
#include "support/stepped_clock.h"

namespace brindlemoor::stack::testing {
namespace {

using namespace std::chrono_literals;
namespace f = tcp_flags;

const Endpoints flow{v4(10, 77, 0, 1), v4(93, 184, 216, 34), 40000, 80};

// What comes in.
enum class In {
  syn,                // SYN at the application's next sequence number
  rst,                // RST at exactly the next sequence number
  rst_in_window,      // RST inside the window, not at the next sequence number
  ack_out_of_window,  // ACK with a sequence number far beyond the window
  ack_unsent,         // ACK of bytes the stack never sent, carrying data
  bad_handshake_ack,  // ACK of a sequence number the SYN-ACK did not end at
  ack,                // ACK of all the stack sent
  data,               // five bytes with an ACK of all the stack sent
  fin,                // FIN with an ACK of all the stack sent
  fin_crossing,       // FIN that does not acknowledge the stack's FIN yet
  fin_again,          // the application's FIN sent again
  time,               // no segment: the clock moves on 2.5 s (past the first retransmission and TIME-WAIT)
};

// What the stack sends in answer.
enum class Out {
  nothing,
  ack,      // one bare ACK of all the application sent
  syn_ack,  // the SYN-ACK (again)
  fin,      // its FIN (again)
  rst,      // one reset, at the sequence number the offending segment acknowledged
  // Nothing at once; one bare ACK of all the application sent once the acknowledgement may wait no longer,
  // unless a segment of the stack's carries it first.
  delayed_ack,
};

// The longest an acknowledgement may be held back for an answer to carry it.
constexpr auto ack_delay_limit = 40ms;

// The application's side of one connection, driven into a state.
class Peer {
 public:
  Peer(TcpState state, In in) : h_(config(), false, clock_) { reach(state, in); }

  Harness& harness() { return h_; }
  SteppedClock& clock() { return *clock_; }

  void send(In in) {
    switch (in) {
      case In::syn:
        // In SYN-RECEIVED the application's first SYN again; elsewhere a SYN at the next sequence number.
        last_syn_ = state() == TcpState::syn_received ? seq_ - 1 : seq_;
        segment(last_syn_, 0, f::syn);
        break;
      case In::rst:
        segment(seq_, 0, f::rst);
        break;
      case In::rst_in_window:
        segment(seq_ + 100, 0, f::rst);
        break;
      case In::ack_out_of_window:
        segment(seq_ + 1'000'000, nxt_, f::ack);
        break;
      case In::ack_unsent:
        rst_expected_ = nxt_ + 1000;
        segment(seq_, nxt_ + 1000, f::ack | f::psh, {'l', 'a', 't', 'e', 'r'});
        break;
      case In::bad_handshake_ack:
        rst_expected_ = nxt_ + 77;
        segment(seq_, nxt_ + 77, f::ack);
        break;
      case In::ack:
        segment(seq_, nxt_, f::ack);
        break;
      case In::data:
        segment(seq_, nxt_, f::ack | f::psh, {'h', 'e', 'l', 'l', 'o'});
        if (takes_data_) seq_ += 5;
        break;
      case In::fin:
        segment(seq_, nxt_, f::fin | f::ack);
        ++seq_;
        break;
      case In::fin_crossing:
        segment(seq_, nxt_ - 1, f::fin | f::ack);
        ++seq_;
        break;
      case In::fin_again:
        segment(seq_ - 1, nxt_, f::fin | f::ack);
        break;
      case In::time:
        clock_->advance(2500ms);
        h_.poll();
        break;
    }
  }

  // The state of the connection, or closed once the stack forgot it.
  TcpState state() {
    auto counts = h_.counts();
    for (std::size_t s = 0; s < tcp_state_count; ++s) {
      if (counts.tcp_states[s] > 0) return static_cast<TcpState>(s);
    }
    return TcpState::closed;
  }

  // Checks that the stack sent exactly `out` since the last call.
  void expect_sent(Out out) {
    if (out == Out::delayed_ack) {
      EXPECT_TRUE(h_.take_output().empty()) << "the acknowledgement waits for an answer to carry it";
      wait_for_delayed_ack();
      out = Out::ack;
    }
    auto packets = h_.take_output();
    if (out == Out::nothing) {
      EXPECT_TRUE(packets.empty()) << packets.size() << " packets sent";
      return;
    }
    ASSERT_EQ(packets.size(), 1u);
    auto seen = as_tcp(std::move(packets.front()));
    ASSERT_TRUE(seen);
    const TcpHeader& tcp = seen->tcp();
    EXPECT_TRUE(transport_checksum_ok(seen->view.version, seen->view.src, seen->view.dst, proto_tcp,
                                      seen->view.payload));
    EXPECT_TRUE(tcp.payload.empty());
    switch (out) {
      case Out::ack:
        EXPECT_EQ(tcp.flags, f::ack);
        EXPECT_EQ(tcp.ack, seq_) << "acknowledges all the application sent";
        break;
      case Out::syn_ack:
        EXPECT_EQ(tcp.flags, f::syn | f::ack);
        EXPECT_EQ(tcp.ack, last_syn_ + 1);
        break;
      case Out::fin:
        EXPECT_EQ(tcp.flags, f::fin | f::ack);
        EXPECT_EQ(tcp.seq, nxt_ - 1);
        break;
      case Out::rst:
        EXPECT_EQ(tcp.flags & f::rst, f::rst);
        ASSERT_TRUE(rst_expected_);
        EXPECT_EQ(tcp.seq, *rst_expected_);
        break;
      case Out::nothing:
      case Out::delayed_ack:
        break;
    }
  }

  void wait_for_delayed_ack() {
    clock_->advance(ack_delay_limit);
    h_.poll();
  }

 private:
  static StackConfig config() {
    StackConfig c;
    c.time_wait = 2s;
    return c;
  }

  void segment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& payload = {}) {
    h_.segment(flow, seq, ack, flags, payload);
  }

  // The SYN-ACK (or FIN) the stack sends while being driven.
  Seen expect_one(std::uint8_t flags) {
    auto packets = h_.take_output();
    EXPECT_EQ(packets.size(), 1u);
    auto seen = as_tcp(packets.empty() ? std::nullopt : std::optional(std::move(packets.front())));
    EXPECT_TRUE(seen);
    if (!seen) return Seen{};
    EXPECT_EQ(seen->tcp().flags, flags);
    return std::move(*seen);
  }

  void shutdown() {
    auto done = h_.await<Result<void>>([&] { return stream_.shutdown(); });
    ASSERT_TRUE(done && *done);
    auto fin = expect_one(f::fin | f::ack);
    nxt_ = fin.tcp().seq + 1;
  }

  void reach(TcpState state, In in) {
    if (state == TcpState::closed) {
      // No connection (LISTEN): a reset answers at the acknowledgement the segment carried, or acknowledges
      // its sequence space when it had no ACK.
      nxt_ = 5000;
      rst_expected_ = in == In::rst ? std::nullopt : std::optional<std::uint32_t>(nxt_);
      takes_data_ = false;
      return;
    }
    // SYN-RECEIVED.
    last_syn_ = seq_;
    segment(seq_, 0, f::syn);
    auto syn_ack = expect_one(f::syn | f::ack);
    ++seq_;
    nxt_ = syn_ack.tcp().seq + 1;
    if (state == TcpState::syn_received) return;
    segment(seq_, nxt_, f::ack);
    auto item = h_.accept();
    ASSERT_TRUE(item && std::holds_alternative<TcpStream>(*item));
    stream_ = std::get<TcpStream>(std::move(*item));
    switch (state) {
      case TcpState::established:
        break;
      case TcpState::fin_wait_1:
      case TcpState::fin_wait_2:
      case TcpState::closing:
      case TcpState::time_wait:
        shutdown();
        if (state == TcpState::closing) {
          send(In::fin_crossing);
          expect_one(f::ack);
        } else if (state != TcpState::fin_wait_1) {
          send(In::ack);
          if (state == TcpState::time_wait) {
            send(In::fin);
            expect_one(f::ack);
          }
        }
        break;
      case TcpState::close_wait:
      case TcpState::last_ack:
        send(In::fin);
        wait_for_delayed_ack();
        expect_one(f::ack);
        if (state == TcpState::last_ack) shutdown();
        break;
      default:
        break;
    }
    // After the application's FIN its bytes are not taken.
    takes_data_ = state == TcpState::established || state == TcpState::fin_wait_1 ||
                  state == TcpState::fin_wait_2 || state == TcpState::syn_received;
  }

  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  Harness h_;
  TcpStream stream_;
  std::uint32_t seq_ = 1000;    // the application's next sequence number
  std::uint32_t last_syn_ = 0;  // the sequence number of the application's last SYN
  std::uint32_t nxt_ = 0;       // the stack's next sequence number (after its FIN once that is out)
  std::optional<std::uint32_t> rst_expected_;
  bool takes_data_ = true;
};

struct Case {
  TcpState from;
  In in;
  TcpState to;
  Out out;
};

const char* name(In in) {
  constexpr const char* names[] = {
      "SYN", "RST",  "RST in window", "ACK out of window", "ACK of unsent data", "bad handshake ACK",
      "ACK", "data", "FIN",           "crossing FIN",      "FIN again",          "time"};
  return names[static_cast<int>(in)];
}

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << to_string(c.from) << " + " << name(c.in) << " -> " << to_string(c.to);
}

// LISTEN is written as closed: no connection yet.
constexpr TcpState listen = TcpState::closed;
using enum TcpState;

const Case cases[] = {
    // LISTEN: only a SYN opens; anything else but a reset is reset.
    {listen, In::syn, syn_received, Out::syn_ack},
    {listen, In::ack, listen, Out::rst},
    {listen, In::data, listen, Out::rst},
    {listen, In::fin, listen, Out::rst},
    {listen, In::rst, listen, Out::nothing},

    // SYN-RECEIVED.
    {syn_received, In::syn, syn_received, Out::syn_ack},  // the application's SYN again: SYN-ACK lost
    {syn_received, In::rst, closed, Out::nothing},
    {syn_received, In::rst_in_window, syn_received, Out::ack},
    {syn_received, In::ack_out_of_window, syn_received, Out::ack},
    {syn_received, In::bad_handshake_ack, syn_received, Out::rst},
    {syn_received, In::ack, established, Out::nothing},
    {syn_received, In::data, established, Out::delayed_ack},
    {syn_received, In::fin, close_wait, Out::delayed_ack},
    {syn_received, In::time, syn_received, Out::syn_ack},

    // ESTABLISHED.
    {established, In::rst, closed, Out::nothing},
    {established, In::rst_in_window, established, Out::ack},
    {established, In::syn, established, Out::ack},
    {established, In::ack_out_of_window, established, Out::ack},
    {established, In::ack_unsent, established, Out::ack},
    {established, In::data, established, Out::delayed_ack},
    {established, In::fin, close_wait, Out::delayed_ack},
    {established, In::time, established, Out::nothing},

    // FIN-WAIT-1: our FIN is out.
    {fin_wait_1, In::rst, closed, Out::nothing},
    {fin_wait_1, In::syn, fin_wait_1, Out::ack},
    {fin_wait_1, In::ack_out_of_window, fin_wait_1, Out::ack},
    {fin_wait_1, In::ack, fin_wait_2, Out::nothing},
    {fin_wait_1, In::data, fin_wait_2, Out::ack},
    {fin_wait_1, In::fin, time_wait, Out::ack},
    {fin_wait_1, In::fin_crossing, closing, Out::ack},
    {fin_wait_1, In::time, fin_wait_1, Out::fin},

    // FIN-WAIT-2: our FIN acknowledged.
    {fin_wait_2, In::rst, closed, Out::nothing},
    {fin_wait_2, In::syn, fin_wait_2, Out::ack},
    {fin_wait_2, In::ack_out_of_window, fin_wait_2, Out::ack},
    {fin_wait_2, In::data, fin_wait_2, Out::ack},
    {fin_wait_2, In::fin, time_wait, Out::ack},
    {fin_wait_2, In::time, fin_wait_2, Out::nothing},

    // CLOSE-WAIT: the application's FIN came.
    {close_wait, In::rst, closed, Out::nothing},
    {close_wait, In::syn, close_wait, Out::ack},
    {close_wait, In::ack_out_of_window, close_wait, Out::ack},
    {close_wait, In::data, close_wait, Out::nothing},
    {close_wait, In::fin_again, close_wait, Out::ack},
    {close_wait, In::time, close_wait, Out::nothing},

    // CLOSING: both FINs out, ours not acknowledged.
    {closing, In::rst, closed, Out::nothing},
    {closing, In::syn, closing, Out::ack},
    {closing, In::ack, time_wait, Out::nothing},
    {closing, In::ack_out_of_window, closing, Out::ack},
    {closing, In::data, time_wait, Out::nothing},  // its ACK counts; bytes after a FIN do not
    {closing, In::fin_again, closing, Out::ack},
    {closing, In::time, closing, Out::fin},

    // LAST-ACK: the application's FIN, then ours.
    {last_ack, In::rst, closed, Out::nothing},
    {last_ack, In::syn, last_ack, Out::ack},
    {last_ack, In::ack_out_of_window, last_ack, Out::ack},
    {last_ack, In::ack, closed, Out::nothing},
    {last_ack, In::data, closed, Out::nothing},
    {last_ack, In::fin_again, last_ack, Out::ack},
    {last_ack, In::time, last_ack, Out::fin},

    // TIME-WAIT.
    {time_wait, In::rst, closed, Out::nothing},
    {time_wait, In::syn, syn_received, Out::syn_ack},  // a new connection on the same ports
    {time_wait, In::ack_out_of_window, time_wait, Out::ack},
    {time_wait, In::data, time_wait, Out::nothing},
    {time_wait, In::fin_again, time_wait, Out::ack},
    {time_wait, In::time, closed, Out::nothing},
};

class StackTcpStates : public ::testing::TestWithParam<Case> {};

TEST_P(StackTcpStates, NextStateAndAnswer) {
  const Case& c = GetParam();
  Peer peer(c.from, c.in);
  ASSERT_EQ(to_string(peer.state()), to_string(c.from)) << "driving the connection there";
  peer.harness().take_output();
  peer.send(c.in);
  peer.expect_sent(c.out);
  EXPECT_EQ(to_string(peer.state()), to_string(c.to));
}

INSTANTIATE_TEST_SUITE_P(Cases, StackTcpStates, ::testing::ValuesIn(cases));

}  // namespace
}  // namespace brindlemoor::stack::testing
