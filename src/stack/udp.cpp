// UDP flows of the stack: one per (application address and port, destination address and port), with a queue
// of datagrams for the stream's reader and an idle time-out over both directions (a deadline on the stack's
// shared timer queue, not a timer of its own).

#include <algorithm>
#include <cstring>

#include "stack/running_stack.h"

namespace brindlemoor::stack::detail {

UdpFlow::UdpFlow(std::shared_ptr<RunningStack> stack, const FlowKey& key, Clock::time_point now,
                 DatagramQueue waiting)
    : stack_(std::move(stack)), key_(key), queue_(std::move(waiting)), last_activity_(now) {}

void UdpFlow::input(std::span<const std::uint8_t> payload, Clock::time_point now) {
  if (ended_) return;
  last_activity_ = now;
  // An empty datagram is passed on like any other (the end of the stream is told apart as an error).
  if (queue_.size() >= stack_->config().udp_queue_datagrams) return;
  // A waiting reader takes it at once; only a datagram that has to wait is queued.
  if (queue_.empty() && take_done_)
    return take_done_(stack_->burst_completions(), std::error_code{}, {payload.begin(), payload.end()});
  if (queue_.empty() && receive_done_) {
    const std::size_t n = std::min(payload.size(), receive_buffer_.size());
    std::memcpy(receive_buffer_.data(), payload.data(), n);
    return receive_done_(stack_->burst_completions(), std::error_code{}, n);
  }
  queue_.push({payload.begin(), payload.end()});
}

void UdpFlow::deliver() {
  if (take_done_) {
    if (!queue_.empty()) {
      take_done_(stack_->burst_completions(), std::error_code{}, queue_.pop());
    } else if (ended_) {
      take_done_(stack_->burst_completions(), asio::error::eof, {});
    }
    return;
  }
  if (!receive_done_) return;
  if (!queue_.empty()) {
    const std::vector<std::uint8_t> datagram = queue_.pop();
    const std::size_t n = std::min(datagram.size(), receive_buffer_.size());
    std::memcpy(receive_buffer_.data(), datagram.data(), n);
    receive_done_(stack_->burst_completions(), std::error_code{}, n);
    return;
  }
  if (ended_) receive_done_(stack_->burst_completions(), asio::error::eof, 0);
}

void UdpFlow::start_take(DatagramCompletion done, std::uint64_t gen) {
  if (receive_done_ || take_done_) return done(asio::error::in_progress, {});
  take_done_ = std::move(done);
  receive_gen_ = gen;
  deliver();
}

void UdpFlow::start_receive(asio::mutable_buffer buffer, IoCompletion done, std::uint64_t gen) {
  if (receive_done_ || take_done_) return done(asio::error::in_progress, 0);
  receive_done_ = std::move(done);
  receive_buffer_ = buffer;
  receive_gen_ = gen;
  deliver();
}

void UdpFlow::send(asio::const_buffer datagram, IoCompletion done) {
  if (ended_ || stack_->stopped()) return done(asio::error::eof, 0);
  if (datagram.size() > 65535 - udp_header_len - (key_.client.is_v6() ? 0 : ipv4_header_len)) {
    return done(asio::error::message_size, 0);
  }
  last_activity_ = stack_->now();
  stack_->send_udp(key_.destination, key_.client, key_.destination_port, key_.client_port,
                   {static_cast<const std::uint8_t*>(datagram.data()), datagram.size()});
  done(std::error_code{}, datagram.size());
}

void UdpFlow::give_back(std::vector<std::uint8_t> datagram) {
  if (ended_) return;
  queue_.push_front(std::move(datagram));
  deliver();
}

void UdpFlow::release() {
  // Datagrams that came after the reader's last receive were never its: they go to the pair's next stream,
  // as they would have had they come a moment later.
  DatagramQueue waiting;
  if (!ended_) waiting = std::move(queue_);
  ended_ = true;
  queue_.clear();
  if (receive_done_) receive_done_(asio::error::operation_aborted, 0);
  if (take_done_) take_done_(asio::error::operation_aborted, {});
  stack_->forget(*this);
  if (!waiting.empty()) stack_->open_udp(key_, stack_->now(), std::move(waiting));
}

void UdpFlow::cancel(std::uint64_t gen) {
  if (receive_done_ && receive_gen_ == gen) receive_done_(asio::error::operation_aborted, 0);
  if (take_done_ && receive_gen_ == gen) take_done_(asio::error::operation_aborted, {});
}

void UdpFlow::cancel_receive() {
  if (receive_done_) receive_done_(asio::error::operation_aborted, 0);
  if (take_done_) take_done_(asio::error::operation_aborted, {});
}

void UdpFlow::end() {
  if (ended_) return;
  ended_ = true;
  queue_.clear();
  stack_->forget(*this);
  deliver();
}

std::optional<Clock::time_point> UdpFlow::next_deadline() const {
  if (ended_) return std::nullopt;
  return last_activity_ + std::chrono::duration_cast<Clock::duration>(stack_->config().udp_idle_timeout);
}

void UdpFlow::on_timer(Clock::time_point now) {
  if (ended_) return;
  if (last_activity_ + std::chrono::duration_cast<Clock::duration>(stack_->config().udp_idle_timeout) <= now)
    end();
}

}  // namespace brindlemoor::stack::detail
