#pragma once
// The flow table: the running engine's register of open TCP and UDP flows. Each flow is registered before its
// task starts and leaves the table when that task ends, in whatever way it ends, through the task's
// FlowGuard. The rest of the program counts flows, lists them, and closes the flows of one link or of the
// whole engine here.
//
// Lock order: the table's mutex before a flow's task mutex (only `attach` holds both). Closing works on a
// snapshot and takes each flow's mutex after the table's has been released. No lock is held across a
// suspension point.

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/flow_proto.h"
#include "rt/notify.h"
#include "rt/slim_mutex.h"
#include "rt/task.h"

namespace brindlemoor::engine {

using net::FlowProto;

// An IP address with a port, for TCP and UDP alike.
struct SocketAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;

  static SocketAddress from(const asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
  static SocketAddress from(const asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }
  asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  asio::ip::udp::endpoint udp() const { return {ip, port}; }
  // "1.2.3.4:443" or "[2001:db8::1]:443".
  std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A text written at most once and read without a lock: readers see nothing or the final value.
class SetOnceText {
 public:
  SetOnceText() = default;
  SetOnceText(const SetOnceText&) = delete;
  SetOnceText& operator=(const SetOnceText&) = delete;
  ~SetOnceText() { delete value_.load(std::memory_order_acquire); }

  // Stores `text` unless a value is there already; true when this call stored it.
  bool set(std::string text);
  // The value, or null while unset. Stays valid as long as this object.
  const std::string* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::string*> value_{nullptr};
};

// The same for a text that some other object holds already, such as a link's id: it is shared, not copied.
class SetOnceSharedText {
 public:
  SetOnceSharedText() = default;
  SetOnceSharedText(const SetOnceSharedText&) = delete;
  SetOnceSharedText& operator=(const SetOnceSharedText&) = delete;
  ~SetOnceSharedText() = default;

  // Stores `text` (not null) unless a value is there already; true when this call stored it.
  bool set(std::shared_ptr<const std::string> text);
  // Stores a copy of `text`, as above.
  bool set(std::string text) { return set(std::make_shared<const std::string>(std::move(text))); }
  // The value, or null while unset. Stays valid as long as this object.
  const std::string* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::string*> value_{nullptr};
  // Keeps the value alive; written once, by the call that stored it, and never read by `get`.
  std::shared_ptr<const std::string> owner_;
};

// What carries a flow on by itself once the flow's task has handed it over (a relay), so that the flow can
// still be ended from outside. Both calls may come from any thread, under the flow's lock: they only pass the
// request on to the carrier's own executor, keeping the carrier alive until it ran there. A carrier stays
// alive at least until it has taken itself back from the flow (`Flow::let_go`).
class FlowCarrier {
 public:
  // Ends the flow at once, as aborting its task would.
  virtual void abort() = 0;
  // The flow's close request: its network was lost or disabled.
  virtual void close() = 0;

 protected:
  ~FlowCarrier() = default;
};

// One open TCP or UDP flow. Shared by the table, the flow's task and its guard, and every snapshot holder.
class Flow {
 public:
  using Clock = std::chrono::steady_clock;

  Flow(std::uint64_t id, FlowProto proto, SocketAddress client, SocketAddress destination,
       Clock::time_point created)
      : created(created),
        client(std::move(client)),
        destination(std::move(destination)),
        id(id),
        proto(proto) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  const Clock::time_point created;
  // The application's end, on the tunnel side.
  const SocketAddress client;
  // What the application addressed, and what the flow's task dials.
  const SocketAddress destination;
  const std::uint64_t id;
  // Host name read from the first bytes (TCP only).
  SetOnceText host;
  // Id of the link the outbound socket was dialled through; set once the dial succeeded (by `set_link`).
  SetOnceSharedText link;
  // Bytes towards the application (download) and towards the destination (upload).
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  const FlowProto proto;
  // Set once, by the first `FlowTable::close_on_link` that closes this flow, or when the flow is evicted.
  std::atomic<bool> closing{false};

  // Notes the link the outbound socket was dialled through and the link's address it was dialled from, once.
  void set_link(std::shared_ptr<const std::string> link_id, const asio::ip::address& local) {
    // Written before the link is published, so that whoever sees the link sees the address too.
    if (link.get() == nullptr) local_ = local;
    link.set(std::move(link_id));
  }
  // The address the outbound socket was dialled from; read it only once `link` is set. Unspecified when the
  // flow's link was noted without it.
  const asio::ip::address& local() const { return local_; }

  // Notes that the flow carried something now; the flow that did so longest ago is the first to make room.
  void touch(Clock::time_point now) {
    last_active_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point last_active() const {
    return Clock::time_point(Clock::duration(last_active_.load(std::memory_order_relaxed)));
  }
  // Notes, as `touch` does, that the flow is about to carry something now, unless it is closing (pushed out
  // to make room, or its network went): then false, and it is to carry nothing more, since whatever answers
  // would find it gone. Under the flow's lock, as the choice of the flow that makes room is made final: a
  // flow is either still found idle there or found closing here, never both.
  bool begin_activity(Clock::time_point now);

  // Aborts the flow's task when its handle is attached (the handle stays), or its carrier once the task
  // handed the flow over. Harmless after the flow ended.
  void cancel();
  // Asks a TCP flow to end because its network went: its carrier's close, or, while no carrier has the flow,
  // a permit in close_notification() (replayed to a carrier that takes the flow later).
  void request_close();
  // The close request for a flow task that waits for it itself; a request made while nobody waits is kept
  // for the next wait. Made on first use: a flow that its relay carries never needs one.
  rt::Notify& close_notification();
  // The flow's task hands the flow over to `carrier`, which goes on once the task ended; the task's handle
  // goes. A cancel or close request made before reaches the carrier now.
  void hand_over(FlowCarrier& carrier);
  // The carrier is done with the flow: no request reaches it after this returns.
  void let_go(const FlowCarrier& carrier);

 private:
  friend class FlowTable;

  // Placed after `proto` and `closing`, the two flags and the lock share one word with them: the engine
  // holds thousands of flows.
  bool cancelled_ = false;
  bool close_requested_ = false;
  rt::SlimMutex task_mutex_;
  rt::Task<void> task_;
  FlowCarrier* carrier_ = nullptr;
  std::unique_ptr<rt::Notify> close_;
  std::atomic<Clock::rep> last_active_{created.time_since_epoch().count()};
  asio::ip::address local_;
  // Where the flow is in its table's list; read and written under the table's mutex only.
  std::uint32_t table_slot_ = no_slot;
  static constexpr std::uint32_t no_slot = ~std::uint32_t{0};
};

class FlowTable {
 public:
  FlowTable() = default;
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // Enters a new flow under the next id (0 first; ids never repeat within a table).
  std::shared_ptr<Flow> register_flow(FlowProto proto, SocketAddress client, SocketAddress destination);
  // The same for a protocol whose open flows are bounded: room is made as by `make_room(proto, limit)` and
  // the flow entered in one step, so that however many threads register at once, no more than `limit` flows
  // of `proto` that are not closing are ever in the table.
  std::shared_ptr<Flow> register_flow(FlowProto proto, SocketAddress client, SocketAddress destination,
                                      std::size_t limit);
  // Stores the abort handle of the flow's task; when the flow has already left the table the handle is
  // dropped.
  void attach(Flow& flow, rt::Task<void> handle);
  // Takes the flow out; a flow that is not in the table changes nothing.
  void remove(const Flow& flow);
  // Every open flow, in no particular order.
  std::vector<std::shared_ptr<Flow>> snapshot() const;
  // Number of open flows, closing ones included.
  std::size_t len() const;
  // Aborts every flow's task, TCP and UDP alike.
  void close_all();
  // Closes the flows dialled through `link_id` that no earlier call closed: TCP flows get the close request,
  // UDP flows are aborted. Flows still dialling are not touched. Returns how many this call closed.
  std::size_t close_on_link(std::string_view link_id);
  // The same for the flows with a link for which `pick(const Flow&)` holds (asked under the table's lock: it
  // must take no lock of the table or of a flow). Returns the flows this call closed.
  template <class Pick>
  std::vector<std::shared_ptr<Flow>> close_where(Pick pick) {
    std::vector<std::shared_ptr<Flow>> picked;
    {
      std::lock_guard lock(mutex_);
      for (const auto& flows : flows_) {
        for (const auto& flow : flows) {
          if (flow->link.get() != nullptr && pick(std::as_const(*flow))) picked.push_back(flow);
        }
      }
    }
    std::erase_if(picked, [](const std::shared_ptr<Flow>& flow) { return !close_once(*flow); });
    return picked;
  }
  // Makes room for one more flow of `proto` when `limit` of them are open already: the one that has been
  // idle longest is aborted (it leaves the table once its task has ended). Returns how many were aborted.
  std::size_t make_room(FlowProto proto, std::size_t limit);

 private:
  std::shared_ptr<Flow> make_flow(FlowProto proto, SocketAddress client, SocketAddress destination);
  // Closes the flow unless an earlier call did: TCP flows get the close request, UDP flows are aborted.
  // True when this call closed it.
  static bool close_once(Flow& flow);
  // Under the table's mutex: marks as closing, idlest first, the flows of `proto` that must go for fewer than
  // `limit` open ones to remain, and adds them to `evicted` (to be aborted once the mutex is released).
  void pick_evictions(FlowProto proto, std::size_t limit, std::vector<std::shared_ptr<Flow>>& evicted);

  // Under the table's mutex: enters `flow`, or tells whether it is in this table.
  void enter(const std::shared_ptr<Flow>& flow);
  bool holds(const Flow& flow) const;
  std::vector<std::shared_ptr<Flow>>& list(FlowProto proto) { return flows_[net::proto_index(proto)]; }
  const std::vector<std::shared_ptr<Flow>>& list(FlowProto proto) const {
    return flows_[net::proto_index(proto)];
  }

  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mutex_;
  // One list per protocol, so that bounding one protocol's flows looks at those alone, however many of the
  // other are open. Each flow is at the place its `table_slot_` says in its protocol's list: entering and
  // leaving take no node and no hashing.
  std::array<std::vector<std::shared_ptr<Flow>>, net::flow_proto_count> flows_;
};

// Kept by a flow's task for its whole life; when it goes, the flow leaves the table. Move-only.
class FlowGuard {
 public:
  FlowGuard(std::shared_ptr<FlowTable> table, std::shared_ptr<Flow> flow)
      : table_(std::move(table)), flow_(std::move(flow)) {}
  FlowGuard(FlowGuard&& other) noexcept = default;
  FlowGuard& operator=(FlowGuard&&) = delete;
  FlowGuard(const FlowGuard&) = delete;
  FlowGuard& operator=(const FlowGuard&) = delete;
  ~FlowGuard() {
    if (table_ && flow_) table_->remove(*flow_);
  }

  const std::shared_ptr<Flow>& flow() const { return flow_; }

 private:
  std::shared_ptr<FlowTable> table_;
  std::shared_ptr<Flow> flow_;
};

}  // namespace brindlemoor::engine
