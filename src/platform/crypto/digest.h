#pragma once

// Digests and the hex form of bytes: what needs no error values, so a
// reader that only names or checks content includes no more than this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarn::platform {

// --- Digests --------------------------------------------------------------

std::array<uint8_t, 32> SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);
// SHA-1 only where a format names its objects by it (git's object ids);
// never for anything that must resist collisions.
std::array<uint8_t, 20> SHA1(std::string_view data);
// The digest of |head| followed by |data|, without joining them.
std::array<uint8_t, 20> SHA1(std::string_view head, std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (large files).
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(SHA256Hasher&&) noexcept;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept;
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything so far; the hasher starts over afterwards.
  std::array<uint8_t, 32> Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 of |data| under |key|: 32 raw bytes, or 64 hex digits.
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

// Equality whose time does not depend on where the inputs differ (MAC checks).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hex digits, two per byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace quarn::platform
