// Feeds arbitrary first bytes of a connection to the host sniffer and checks what must hold for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brindlemoor::engine::SniffResult;
  const std::span<const std::uint8_t> bytes(data, size);
  const SniffResult result = brindlemoor::engine::sniff_host(bytes);
  if (result.kind != SniffResult::Host && !result.host.empty()) std::abort();
  if (result.kind == SniffResult::Host) {
    const std::string_view key = brindlemoor::engine::routing_domain(result.host);
    // A routing key is a tail of the host it came from.
    if (key.size() > result.host.size() ||
        key.data() + key.size() != result.host.data() + result.host.size()) {
      std::abort();
    }
  }
  return 0;
}
