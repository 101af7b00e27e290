#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn::platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Digest and MAC calls only fail when the library itself is broken (no
// memory, no default provider); there is no sane value to return then.
[[noreturn]] void cryptoBroken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

void appendHex(std::string& out, const uint8_t* data, size_t n) {
  size_t at = out.size();
  out.resize(at + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out[at + 2 * i] = kHexDigits[data[i] >> 4];
    out[at + 2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
}

Result<std::string> prefixedRandomHex(std::string_view prefix, size_t nbytes) {
  uint8_t buf[16];
  if (auto ok = RandomBytes(std::span<uint8_t>(buf, nbytes)); !ok) return Fail(ok.error());
  std::string id;
  id.reserve(prefix.size() + 2 * nbytes);
  id.append(prefix);
  appendHex(id, buf, nbytes);
  return id;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'": the byte read as a code point, with the character itself
// when it is printable.
std::string invalidHexByte(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string text = std::string("encoding/hex: invalid byte: ") + code;
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // the code point U+0080..U+00FF in UTF-8
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return text;
}

}  // namespace

Result<void> RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The kernel may return fewer bytes than asked for large requests or
    // when a signal arrives; keep reading until the buffer is full.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("crypto: read random bytes: " + ErrnoText(errno));
    }
    if (n == 0) return Fail("crypto: read random bytes: random source returned no data");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> RandomHex(size_t nbytes) {
  std::string bytes(nbytes, '\0');
  auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (auto ok = RandomBytes(span); !ok) return Fail(ok.error());
  return HexEncode(bytes);
}

Result<std::string> NewSyntheticID(std::string_view prefix) { return prefixedRandomHex(prefix, 8); }

Result<std::string> NewLongID(std::string_view prefix) { return prefixedRandomHex(prefix, 16); }

void UniqueBytes(std::span<uint8_t> out) {
  if (RandomBytes(out)) return;
  static std::atomic<uint64_t> counter{0};
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  const auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const pid_t pid = ::getpid();
  int local = 0;
  const auto addr = reinterpret_cast<uintptr_t>(&local);
  std::string seed;
  seed.append(reinterpret_cast<const char*>(&wall), sizeof wall);
  seed.append(reinterpret_cast<const char*>(&mono), sizeof mono);
  seed.append(reinterpret_cast<const char*>(&n), sizeof n);
  seed.append(reinterpret_cast<const char*>(&pid), sizeof pid);
  seed.append(reinterpret_cast<const char*>(&addr), sizeof addr);
  for (size_t done = 0; done < out.size();) {
    const std::array<uint8_t, 32> digest = SHA256(seed);
    const size_t take = std::min(out.size() - done, digest.size());
    std::memcpy(out.data() + done, digest.data(), take);
    done += take;
    seed.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
}

std::string UniqueLongID(std::string_view prefix) {
  uint8_t buf[16];
  UniqueBytes(std::span<uint8_t>(buf, sizeof buf));
  std::string id;
  id.reserve(prefix.size() + 2 * sizeof buf);
  id.append(prefix);
  appendHex(id, buf, sizeof buf);
  return id;
}

Result<std::string> NewUUIDv4() {
  uint8_t b[16];
  if (auto ok = RandomBytes(b); !ok) return Fail(ok.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(36);
  appendHex(id, b, 4);
  id += '-';
  appendHex(id, b + 4, 2);
  id += '-';
  appendHex(id, b + 6, 2);
  id += '-';
  appendHex(id, b + 8, 2);
  id += '-';
  appendHex(id, b + 10, 6);
  return id;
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

std::array<uint8_t, 20> SHA1(std::string_view data) {
  SHA_CTX ctx;
  std::array<uint8_t, 20> digest{};
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, data.data(), data.size()) != 1 ||
      SHA1_Final(digest.data(), &ctx) != 1) {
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

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    auto p = static_cast<unsigned char>(text[j - 1]);
    auto q = static_cast<unsigned char>(text[j]);
    int a = hexValue(p);
    int b = hexValue(q);
    if (a < 0) return Fail(invalidHexByte(p));
    if (b < 0) return Fail(invalidHexByte(q));
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // A bad last byte is the earlier problem, so it is reported first.
    auto last = static_cast<unsigned char>(text[j - 1]);
    if (hexValue(last) < 0) return Fail(invalidHexByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace quarn::platform
