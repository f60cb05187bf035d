#pragma once
// A keyed string hash (SipHash-2-4) for hash maps whose keys come from outside the program, such as routing
// keys read from the traffic: with a random key per map, nobody can pick keys that all land in one bucket.

#include <cstdint>
#include <string_view>

#include "rt/siphash.h"

namespace brindlemoor::net {

using rt::random_sip_key;
using rt::siphash24;
using rt::SipKey;

// Hash functor for std::unordered_map with heterogeneous (string_view) lookup.
class KeyedHash {
 public:
  using is_transparent = void;

  KeyedHash() : key_(random_sip_key()) {}
  explicit KeyedHash(const SipKey& key) : key_(key) {}

  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(siphash24(key_, s)); }

 private:
  SipKey key_;
};

}  // namespace brindlemoor::net
