// Digests, MACs and the hex form of bytes: the library's own
// implementations, which never fail while the library works.

#include "platform/crypto/digest.h"
#include "platform/crypto/crypto_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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

// Fetched once per digest: the library's named digest looks its
// implementation up again on every use, which costs more than hashing a
// short text.
const EVP_MD* fetchedOr(const char* name, const EVP_MD* named) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : named;
}

const EVP_MD* sha256Digest() {
  static const EVP_MD* const md = fetchedOr("SHA256", EVP_sha256());
  return md;
}

const EVP_MD* sha1Digest() {
  static const EVP_MD* const md = fetchedOr("SHA1", EVP_sha1());
  return md;
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::string_view data) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, sha256Digest(), nullptr) != 1 ||
      len != digest.size()) {
    cryptoBroken("SHA-256");
  }
  return digest;
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::array<uint8_t, 20> SHA1(std::string_view data) {
  std::array<uint8_t, 20> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, sha1Digest(), nullptr) != 1 ||
      len != digest.size()) {
    cryptoBroken("SHA-1");
  }
  return digest;
}

std::array<uint8_t, 20> SHA1(std::string_view head, std::string_view data) {
  std::array<uint8_t, 20> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha1Digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, head.data(), head.size()) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size()) {
    cryptoBroken("SHA-1");
  }
  EVP_MD_CTX_free(ctx);
  return digest;
}

struct SHA256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  State() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256Digest(), nullptr) != 1)
      cryptoBroken("SHA-256");
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {}
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::Update(std::string_view data) {
  if (!state_) state_ = std::make_unique<State>();
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) cryptoBroken("SHA-256");
}

std::array<uint8_t, 32> SHA256Hasher::Final() {
  if (!state_) state_ = std::make_unique<State>();
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &len) != 1 || len != digest.size() ||
      EVP_DigestInit_ex(state_->ctx, sha256Digest(), nullptr) != 1) {
    cryptoBroken("SHA-256");
  }
  return digest;
}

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
