/*
 * Computes SipHash-2-4: the key seeds four state words, compress mixes in each 8-byte block with
 * two rounds, a last block carries the tail and the length, and four rounds finish. random_sip_key
 * draws the key from std::random_device.
 */
#include "rt/siphash.h"

#include <bit>
#include <random>

namespace brindlemoor::rt {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads the bytes little-endian whatever the host's byte order, so the hash of a given input is
// the same on every platform.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::string_view bytes) {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
             key[1] ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  // The 0 to 7 leftover bytes fill the low bytes and the length's low byte fills the top one: 13
  // bytes leave 5 here, with 13 in bits 56 to 63.
  s.compress(load_le(p + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey random_sip_key() {
  std::random_device entropy;
  auto word = [&entropy] { return (static_cast<std::uint64_t>(entropy()) << 32) | entropy(); };
  return {word(), word()};
}

}  // namespace brindlemoor::rt
