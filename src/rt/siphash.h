#pragma once
// SipHash-2-4, a keyed hash for values that come from outside the program (routing keys read from the
// traffic, connection addresses): with a random key, nobody can pick inputs that collide or predict the
// hash.

#include <array>
#include <cstdint>
#include <string_view>

namespace brindlemoor::rt {

using SipKey = std::array<std::uint64_t, 2>;

std::uint64_t siphash24(const SipKey& key, std::string_view bytes);

// A fresh random key from the operating system's entropy source.
SipKey random_sip_key();

}  // namespace brindlemoor::rt
