#include "engine/flows.h"

#include "net/ip_text.h"
#include "sys/slab.h"

namespace brindlemoor::engine {
namespace {

// The table's list keeps this much room after a mass close.
constexpr std::size_t kept_room = 64;

}  // namespace

std::string SocketAddress::text() const {
  return net::socket_address_text(ip, port);
}

bool SetOnceText::set(std::string text) {
  auto* fresh = new std::string(std::move(text));
  const std::string* expected = nullptr;
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

bool SetOnceSharedText::set(std::shared_ptr<const std::string> text) {
  const std::string* expected = nullptr;
  if (!value_.compare_exchange_strong(expected, text.get(), std::memory_order_acq_rel)) return false;
  // Only the call that stored the value gets here; until it returns, its argument keeps the text alive.
  owner_ = std::move(text);
  return true;
}

void Flow::cancel() {
  std::lock_guard lock(task_mutex_);
  cancelled_ = true;
  task_.abort();
  if (carrier_ != nullptr) carrier_->abort();
}

bool Flow::begin_activity(Clock::time_point now) {
  std::lock_guard lock(task_mutex_);
  if (closing.load(std::memory_order_relaxed)) return false;
  touch(now);
  return true;
}

void Flow::request_close() {
  std::lock_guard lock(task_mutex_);
  close_requested_ = true;
  if (carrier_ != nullptr) {
    carrier_->close();
    return;
  }
  if (!close_) close_ = std::make_unique<rt::Notify>();
  close_->notify_one();
}

rt::Notify& Flow::close_notification() {
  std::lock_guard lock(task_mutex_);
  if (!close_) close_ = std::make_unique<rt::Notify>();
  return *close_;
}

void Flow::hand_over(FlowCarrier& carrier) {
  std::lock_guard lock(task_mutex_);
  carrier_ = &carrier;
  task_ = {};
  if (cancelled_) carrier.abort();
  if (close_requested_) carrier.close();
}

void Flow::let_go(const FlowCarrier& carrier) {
  std::lock_guard lock(task_mutex_);
  if (carrier_ == &carrier) carrier_ = nullptr;
}

std::shared_ptr<Flow> FlowTable::make_flow(FlowProto proto, SocketAddress client, SocketAddress destination) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  return std::allocate_shared<Flow>(sys::SlabAllocator<Flow>(), id, proto, std::move(client),
                                    std::move(destination), Flow::Clock::now());
}

std::shared_ptr<Flow> FlowTable::register_flow(FlowProto proto, SocketAddress client,
                                               SocketAddress destination) {
  auto flow = make_flow(proto, std::move(client), std::move(destination));
  std::lock_guard lock(mutex_);
  enter(flow);
  return flow;
}

std::shared_ptr<Flow> FlowTable::register_flow(FlowProto proto, SocketAddress client,
                                               SocketAddress destination, std::size_t limit) {
  auto flow = make_flow(proto, std::move(client), std::move(destination));
  std::vector<std::shared_ptr<Flow>> evicted;
  {
    std::lock_guard lock(mutex_);
    pick_evictions(proto, limit, evicted);
    enter(flow);
  }
  for (const auto& idlest : evicted) idlest->cancel();
  return flow;
}

void FlowTable::enter(const std::shared_ptr<Flow>& flow) {
  std::vector<std::shared_ptr<Flow>>& flows = list(flow->proto);
  flow->table_slot_ = static_cast<std::uint32_t>(flows.size());
  flows.push_back(flow);
}

bool FlowTable::holds(const Flow& flow) const {
  const std::vector<std::shared_ptr<Flow>>& flows = list(flow.proto);
  return flow.table_slot_ < flows.size() && flows[flow.table_slot_].get() == &flow;
}

void FlowTable::attach(Flow& flow, rt::Task<void> handle) {
  std::lock_guard lock(mutex_);
  if (!holds(flow)) return;  // the task ended already; dropping the handle aborts nothing
  std::lock_guard flow_lock(flow.task_mutex_);
  // A task that handed its flow over already has nothing left to abort.
  if (flow.carrier_ == nullptr) flow.task_ = std::move(handle);
}

void FlowTable::remove(const Flow& flow) {
  std::shared_ptr<Flow> taken;  // released after the lock, in case it is the last reference
  std::lock_guard lock(mutex_);
  if (!holds(flow)) return;
  // The last flow of its protocol takes the freed place.
  std::vector<std::shared_ptr<Flow>>& flows = list(flow.proto);
  const std::uint32_t slot = flow.table_slot_;
  taken = std::move(flows[slot]);
  taken->table_slot_ = Flow::no_slot;
  if (slot + 1 != flows.size()) {
    flows[slot] = std::move(flows.back());
    flows[slot]->table_slot_ = slot;
  }
  flows.pop_back();
  // After a mass close the room of the peak goes back too.
  if (flows.capacity() > kept_room && flows.size() < flows.capacity() / 4) flows.shrink_to_fit();
}

std::vector<std::shared_ptr<Flow>> FlowTable::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Flow>> all;
  all.reserve(list(FlowProto::tcp).size() + list(FlowProto::udp).size());
  for (const auto& flows : flows_) all.insert(all.end(), flows.begin(), flows.end());
  return all;
}

std::size_t FlowTable::len() const {
  std::lock_guard lock(mutex_);
  return list(FlowProto::tcp).size() + list(FlowProto::udp).size();
}

void FlowTable::close_all() {
  for (const auto& flow : snapshot()) flow->cancel();
}

bool FlowTable::close_once(Flow& flow) {
  if (flow.closing.exchange(true, std::memory_order_acq_rel)) return false;
  if (flow.proto == FlowProto::udp) {
    flow.cancel();
  } else {
    flow.request_close();
  }
  return true;
}

std::size_t FlowTable::close_on_link(std::string_view link_id) {
  std::size_t closed = 0;
  for (const auto& flow : snapshot()) {
    const std::string* link = flow->link.get();
    if (link == nullptr || *link != link_id) continue;
    if (close_once(*flow)) ++closed;
  }
  return closed;
}

void FlowTable::pick_evictions(FlowProto proto, std::size_t limit,
                               std::vector<std::shared_ptr<Flow>>& evicted) {
  for (;;) {
    // Flows that are already on their way out no longer count, and are never picked twice.
    std::shared_ptr<Flow> idlest;
    Flow::Clock::time_point seen;
    std::size_t open = 0;
    for (const auto& flow : list(proto)) {
      if (flow->closing.load(std::memory_order_relaxed)) continue;
      ++open;
      const Flow::Clock::time_point active = flow->last_active();
      if (!idlest || active < seen) {
        idlest = flow;
        seen = active;
      }
    }
    if (open < limit || !idlest) return;
    {
      std::lock_guard flow_lock(idlest->task_mutex_);
      // One that began to carry something since it was looked at is not the idlest any more: choose again.
      if (idlest->last_active() != seen) continue;
      // A flow that `close_on_link` (which works without the table's mutex) took meanwhile is not ours to
      // abort.
      if (idlest->closing.exchange(true, std::memory_order_acq_rel)) continue;
    }
    evicted.push_back(std::move(idlest));
  }
}

std::size_t FlowTable::make_room(FlowProto proto, std::size_t limit) {
  std::vector<std::shared_ptr<Flow>> evicted;
  {
    std::lock_guard lock(mutex_);
    pick_evictions(proto, limit, evicted);
  }
  for (const auto& idlest : evicted) idlest->cancel();
  return evicted.size();
}

}  // namespace brindlemoor::engine
