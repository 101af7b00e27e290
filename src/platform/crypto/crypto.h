#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/digest.h"
#include "platform/error/error.h"

namespace quarn::platform {

// --- Random ---------------------------------------------------------------

// Fills |out| from the kernel's random source. A failure is an error: there
// is no weaker fallback, so an id or key is never predictable.
Result<void> RandomBytes(std::span<uint8_t> out);
// |nbytes| random bytes as 2*nbytes lower-case hex digits.
Result<std::string> RandomHex(size_t nbytes);

// prefix + 16 hex digits from 8 random bytes ("query-result-0123456789abcdef").
Result<std::string> NewSyntheticID(std::string_view prefix);
// prefix + 32 hex digits from 16 random bytes ("core-runtime-...").
Result<std::string> NewLongID(std::string_view prefix);
// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
Result<std::string> NewUUIDv4();

// Ids that need only be unique (message uuids, request and session ids) never
// fail: they take random bytes, and when the kernel's random source fails,
// bytes hashed from the process id, both clocks, a counter and an address,
// distinct across processes and within one. Keys and secrets use RandomBytes.
void UniqueBytes(std::span<uint8_t> out);
// prefix + 32 hex digits from 16 UniqueBytes: NewLongID that never fails.
std::string UniqueLongID(std::string_view prefix);

// --- Hex ------------------------------------------------------------------
// HexEncode is in digest.h.

// Accepts either case; errors read "encoding/hex: invalid byte: U+0067 'g'"
// and "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

// --- Base64 ---------------------------------------------------------------
// Standard ("+/") and URL ("-_") alphabets, padded or raw (no "=").
// Decoding skips "\r" and "\n" anywhere and reports the first bad byte as
// "illegal base64 data at input byte N".

size_t Base64EncodedLen(size_t n, bool padded = true);

std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
std::string Base64RawEncode(std::string_view data);
std::string Base64RawURLEncode(std::string_view data);

Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace quarn::platform
