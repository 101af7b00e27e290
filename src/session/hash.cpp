/*
 * Computes a seeded 64-bit hash of a byte string and writes the seed-zero hash of a path as
 * base-36 text. Inputs of up to 16 bytes are packed directly into two words, longer ones are
 * folded block by block into the state, and both ways share the final multiplications.
 */
#include <cstring>
#include <tuple>

#include "session/internal.h"

namespace quarn::session {
namespace {

constexpr uint64_t kS0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kS1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kS2 = 0x8ebc6af09c88c6e3ULL;
constexpr uint64_t kS3 = 0x589965cc75374cc3ULL;

std::pair<uint64_t, uint64_t> mum(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<uint64_t>(p), static_cast<uint64_t>(p >> 64)};
}

uint64_t mix(uint64_t a, uint64_t b) {
  auto [lo, hi] = mum(a, b);
  return lo ^ hi;
}

uint64_t read64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}

// Returns 64 bits so that callers can shift the result left by 32 without losing it.
uint64_t read32(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}

}  // namespace

// Takes at most 16 bytes; the reads may overlap but cover them all. For 10 bytes q is 4, giving
// reads at 0, 4, 6 and 2.
std::pair<uint64_t, uint64_t> wyhashSmallKey(std::string_view s) {
  const size_t n = s.size();
  if (n >= 4) {
    const size_t q = (n >> 3) << 2;
    return {(read32(s, 0) << 32) | read32(s, q), (read32(s, n - 4) << 32) | read32(s, n - 4 - q)};
  }
  if (n > 0) {
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(s[i])); };
    return {(byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1), 0};
  }
  return {0, 0};
}

uint64_t zigWyhash(std::string_view s, uint64_t seed) {
  const size_t n = s.size();
  const uint64_t secrets[3] = {kS1, kS2, kS3};
  uint64_t state[3];
  state[0] = seed ^ mix(seed ^ kS0, kS1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    std::tie(a, b) = wyhashSmallKey(s);
  } else {
    size_t i = 0;
    if (n >= 48) {
      state[1] = state[2] = state[0];
      // The strict bound leaves 1 to 48 bytes for the steps below.
      while (i + 48 < n) {
        for (int k = 0; k < 3; ++k) {
          state[k] = mix(read64(s, i + 16 * k) ^ secrets[k], read64(s, i + 16 * k + 8) ^ state[k]);
        }
        i += 48;
      }
      state[0] = state[0] ^ state[1] ^ state[2];
    }
    while (i + 16 < n) {
      state[0] = mix(read64(s, i) ^ kS1, read64(s, i + 8) ^ state[0]);
      i += 16;
    }
    a = read64(s, n - 16);
    b = read64(s, n - 8);
  }
  a ^= kS1;
  b ^= state[0];
  std::tie(a, b) = mum(a, b);
  return mix(a ^ kS0 ^ n, b ^ kS1);
}

std::string projectPathHashSuffix(std::string_view path) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t h = zigWyhash(path, 0);
  std::string out;
  // Runs once even for zero, which gives "0"; 36 gives "10".
  do {
    out.insert(out.begin(), kDigits[h % 36]);
    h /= 36;
  } while (h != 0);
  return out;
}

}  // namespace quarn::session
