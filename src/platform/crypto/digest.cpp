// Digests, MACs and the hex form of bytes: the library's own
// implementations, which never fail while the library works.

#include "platform/crypto/digest.h"
#include "platform/crypto/crypto_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quarn::platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Digest and MAC calls only fail when the library itself is broken (no
// memory, no default provider); there is no sane value to return then.
[[noreturn]] void cryptoBroken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

}  // namespace

void appendHex(std::string& out, const uint8_t* data, size_t n) {
  size_t at = out.size();
  out.resize(at + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out[at + 2 * i] = kHexDigits[data[i] >> 4];
    out[at + 2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
}

namespace {

// Fetched once: the library's named digest looks its implementation up
// again on every use, which costs more than hashing a short text.
const EVP_MD* sha256Digest() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// The digests use the library's direct SHA functions, which it marks
// deprecated: its named digests start the whole provider machinery at their
// first use, which costs a process that makes no TLS connection more than
// all its hashing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void sha256Update(SHA256_CTX& ctx, std::string_view data) {
  if (SHA256_Update(&ctx, data.data(), data.size()) != 1) cryptoBroken("SHA-256");
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::string_view data) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1) cryptoBroken("SHA-256");
  sha256Update(ctx, data);
  std::array<uint8_t, 32> digest{};
  if (SHA256_Final(digest.data(), &ctx) != 1) cryptoBroken("SHA-256");
  return digest;
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::array<uint8_t, 20> SHA1(std::string_view data) { return SHA1(std::string_view(), data); }

std::array<uint8_t, 20> SHA1(std::string_view head, std::string_view data) {
  SHA_CTX ctx;
  std::array<uint8_t, 20> digest{};
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, head.data(), head.size()) != 1 ||
      SHA1_Update(&ctx, data.data(), data.size()) != 1 || SHA1_Final(digest.data(), &ctx) != 1) {
    cryptoBroken("SHA-1");
  }
  return digest;
}

struct SHA256Hasher::State {
  SHA256_CTX ctx;
  State() {
    if (SHA256_Init(&ctx) != 1) cryptoBroken("SHA-256");
  }
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {}
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::Update(std::string_view data) {
  if (!state_) state_ = std::make_unique<State>();
  sha256Update(state_->ctx, data);
}

std::array<uint8_t, 32> SHA256Hasher::Final() {
  if (!state_) state_ = std::make_unique<State>();
  std::array<uint8_t, 32> digest{};
  if (SHA256_Final(digest.data(), &state_->ctx) != 1 || SHA256_Init(&state_->ctx) != 1) cryptoBroken("SHA-256");
  return digest;
}

#pragma GCC diagnostic pop

std::string HMACSHA256(std::string_view key, std::string_view data) {
  // HMAC replaces a key longer than the block by its digest; doing it here
  // keeps keys beyond the library's int length exact.
  std::array<uint8_t, 32> hashedKey;
  if (key.size() > static_cast<size_t>(INT_MAX)) {
    hashedKey = SHA256(key);
    key = std::string_view(reinterpret_cast<const char*>(hashedKey.data()), hashedKey.size());
  }
  std::string mac(32, '\0');
  unsigned int len = 0;
  if (HMAC(sha256Digest(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(mac.data()), &len) == nullptr ||
      len != mac.size()) {
    cryptoBroken("HMAC-SHA256");
  }
  return mac;
}

std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HMACSHA256(key, data));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  appendHex(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  appendHex(out, bytes.data(), bytes.size());
  return out;
}

}  // namespace quarn::platform
