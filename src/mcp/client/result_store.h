#pragma once

// The private store of MCP results too large for the model's context: each
// result is two files named by an unguessable reference, bound to the owner,
// session and project that stored it, checked against its digest on every
// read and served back in pages of at most 12288 bytes, selected by a JSON
// Pointer and walked with cursors signed under the result's own key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpclient {

inline constexpr std::string_view kResultRefPrefix = "mcp_result_";
inline constexpr std::string_view kResultCursorPrefix = "mcp_cursor_";
inline constexpr std::string_view kResultStoreDirName = "mcp-results";
inline constexpr size_t kResultPageBudget = 12288;
inline constexpr std::string_view kResultFormatJSON = "json";
inline constexpr std::string_view kResultFormatText = "text";

// The codes of a refused read.
inline constexpr std::string_view kResultInvalidRef = "invalid_result_ref";
inline constexpr std::string_view kResultInvalidLimit = "invalid_limit";
inline constexpr std::string_view kResultScopeUnavailable = "result_scope_unavailable";
inline constexpr std::string_view kResultNotFound = "result_not_found";
inline constexpr std::string_view kResultScopeMismatch = "result_scope_mismatch";
inline constexpr std::string_view kResultExpired = "result_expired";
inline constexpr std::string_view kResultIntegrityFailed = "result_integrity_failed";
inline constexpr std::string_view kResultInvalidCursor = "invalid_cursor";
inline constexpr std::string_view kResultSelectorNotSupported = "selector_not_supported";
inline constexpr std::string_view kResultInvalidSelector = "invalid_selector";
inline constexpr std::string_view kResultSelectorNotFound = "selector_not_found";
inline constexpr std::string_view kResultSelectorRequired = "selector_required";
inline constexpr std::string_view kResultReadFailed = "result_read_failed";

// The typed detail of a read the store refuses (platform::Error::As).
struct ResultReadError {
  std::string Code;
  std::string Message;
};
platform::Error MakeResultReadError(std::string_view code, std::string message);
// The code of the first ResultReadError along the chain, else "result_read_failed".
std::string ResultReadErrorCode(const platform::Error& err);

// The metadata record kept beside the stored bytes.
struct StoredResultRecord {
  int64_t Version = 1;
  std::string ResultRef;
  std::string OwnerHash;
  std::string SessionHash;
  std::string ProjectHash;
  std::string CursorKey;  // 32 bytes, URL-safe Base64 without padding
  std::string SHA256;
  std::string Format;
  std::string FormatDescription;
  int64_t SizeBytes = 0;
  platform::Time CreatedAt;
  platform::Time ExpiresAt;
};

struct ReadResultOutput {
  std::string ResultRef;
  std::string SHA256;
  std::string Format;
  std::string Selector;  // left out when empty
  jsonvalue::Value Data;
  int64_t Offset = 0;
  int64_t Count = 0;
  int64_t TotalCount = 0;
  bool HasMore = false;
  std::string NextCursor;  // left out when empty
  std::string ExpiresAt;

  jsonvalue::Object ToMap() const;
};

// A JSON text (trimmed, not blank) is written again in compact form, format
// "json"; any other text is kept as it is, format "text"; any other value is
// its compact JSON.
platform::Result<std::pair<std::string, std::string>> encodeStoredResult(const jsonvalue::Value& value);
// Compact, keys sorted, "<", ">", "&", U+2028 and U+2029 escaped.
platform::Result<std::string> compactJSON(const jsonvalue::Value& value);

// "mcp_result_" + 24 random bytes, URL-safe Base64 without padding.
platform::Result<std::string> newOpaqueResultRef();
bool validOpaqueResultRef(std::string_view ref);
// SHA-256 hex of kind, a zero byte and the trimmed value.
std::string resultBindingHash(std::string_view kind, std::string_view value);
// Absolute against the working directory and cleaned; links are not resolved.
std::string canonicalResultProjectRoot(std::string_view projectRoot);

// The record as one compact object with its keys in the stored order.
platform::Result<std::string> encodeStoredResultRecord(const StoredResultRecord& record);
// Fails for text that is not an object of the record's keys and types.
platform::Result<StoredResultRecord> decodeStoredResultRecord(std::string_view text);

// "mcp_cursor_" + the payload and its HMAC-SHA256 under |key| (raw bytes).
std::string encodeResultCursor(std::string_view key, std::string_view ref, std::string_view selector,
                               int64_t offset);
// The start offset a cursor names; an empty cursor gives 0.
platform::Result<int64_t> decodeResultCursor(const StoredResultRecord& record, std::string_view cursor,
                                             std::string_view ref, std::string_view selector);

// Zero gives |def|; 1..|max| as it is; anything larger is refused.
platform::Result<int64_t> normalizeResultLimit(int64_t limit, int64_t def, int64_t max);
// RFC 6901: the value |selector| names within |root|.
platform::Result<jsonvalue::Value> applyJSONPointer(const jsonvalue::Value& root, std::string_view selector);

// The page of a stored result that begins at |offset|.
platform::Result<ReadResultOutput> paginateStoredResult(const StoredResultRecord& record, std::string_view data,
                                                        std::string_view ref, std::string_view selector,
                                                        int64_t offset, int64_t limit);

}  // namespace quarn::mcpclient
