/*
 * Stores MCP tool results on disk and reads them back page by page. Registry::persistResult
 * encodes a value, draws a random reference and cursor key, and writes a data file and then a
 * metadata file named after the reference. Registry::ReadResult loads both, checks scope, expiry
 * and hash, and hands the data to paginateStoredResult, which follows a JSON Pointer, cuts one
 * page and signs a cursor for the next. decodeResultCursor takes that cursor back only with the
 * same reference and selector. The two sides share only the files, so the metadata keys and the
 * hash inputs must stay alike in both.
 */
#include "mcp/client/result_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "mcp/client/registry.h"
#include "platform/crypto/crypto.h"
#include "platform/file/confined.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::mcpclient {

namespace {

// 24 is a multiple of 3, so the encoded body has no spare bits in its last character, and two
// different bodies of 32 characters never stand for the same bytes.
constexpr size_t kResultRefBytes = 24;
constexpr size_t kResultRefChars = 32;  // 24 bytes in Base64 without padding
constexpr size_t kCursorKeyBytes = 32;
// The length of an HMAC-SHA256 output; decodeResultCursor cuts this many bytes off the end of a
// decoded cursor.
constexpr size_t kCursorTagBytes = 32;
// Text limits count code points, item limits count array items or object members. A page may still
// end sooner, when it reaches kResultPageBudget bytes.
constexpr int64_t kTextDefaultLimit = 4000;
constexpr int64_t kTextMaxLimit = 12000;
constexpr int64_t kItemDefaultLimit = 50;
constexpr int64_t kItemMaxLimit = 200;

constexpr std::string_view kMsgScopeUnavailable = "MCP result owner and session scope are required";
constexpr std::string_view kMsgNotFound = "result_ref was not found";
constexpr std::string_view kMsgMetadataInvalid = "stored MCP result metadata is invalid";
constexpr std::string_view kMsgCursorInvalid = "cursor is invalid";

platform::Error readError(std::string_view code, std::string_view message) {
  return MakeResultReadError(code, std::string(message));
}

// Puts the failed step in front of the cause's message and passes the cause along. No result code
// is attached here, unlike in readError.
platform::Error wrapStore(std::string_view prefix, const platform::Error& cause) {
  return platform::Error(std::string(prefix) + cause.message(), cause);
}

bool urlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decodes URL-safe Base64 without padding, refusing the line breaks the
// general decoder skips, so a name and its bytes correspond one to one.
std::optional<std::string> decodeStrictRawURL(std::string_view text) {
  // This also refuses "=" padding and the "+" and "/" of the ordinary alphabet. Empty text passes,
  // so callers check the decoded length themselves.
  if (!std::all_of(text.begin(), text.end(), urlAlphabet)) return std::nullopt;
  auto bytes = platform::Base64RawURLDecode(text);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Gives n random bytes as unpadded text: 24 bytes become the 32 characters of a reference, 32
// bytes the 43 characters of a cursor key.
platform::Result<std::string> randomBase64(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (auto ok = platform::RandomBytes(bytes); !ok) return std::unexpected(ok.error());
  return platform::Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

// A value that cannot be encoded becomes an empty JSON string, so the callers that splice the
// result into hand-built JSON still produce well-formed text.
std::string quotedJSON(std::string_view text) {
  auto encoded = compactJSON(jsonvalue::Value(text));
  return encoded ? *encoded : std::string("\"\"");
}

// A configuration directory that isn't blank wins over the project. persistResult and ReadResult
// both come through here, so a change of either path makes results stored earlier unreachable.
std::string storeRootPath(std::string_view configDir, std::string_view projectRoot) {
  if (!platform::IsBlank(configDir)) return platform::Join(config::Resolve(configDir), kResultStoreDirName);
  return platform::Clean(platform::Join(projectRoot, ".quarn", kResultStoreDirName));
}

platform::Result<platform::ConfinedDir> createResultStoreRoot(const std::string& path) {
  mode_t mode = filesystem::PrivateDirectoryMode();
  if (auto made = platform::MkdirAll(path, mode); !made) {
    return std::unexpected(wrapStore("mcp: create private result directory failed: ", made.error()));
  }
  auto dir = platform::ConfinedDir::Open(path);
  if (!dir) return std::unexpected(wrapStore("mcp: open private result directory failed: ", dir.error()));
  // Creation modes are narrowed by the umask, and a directory that already existed keeps the mode
  // it had, so the mode is set again. Going through the open descriptor changes the very directory
  // that was opened.
  if (::fchmod(dir->fd(), mode) != 0) {
    return std::unexpected(
        wrapStore("mcp: secure private result directory failed: ", platform::MakePathError("chmod", path, errno)));
  }
  return dir;
}

// Creates |name| exclusively and writes it whole; a failed write or close
// removes the file again.
platform::Result<void> writePrivateRootFile(const platform::ConfinedDir& dir, const std::string& name,
                                            std::string_view bytes) {
  mode_t mode = filesystem::PrivateFileMode();
  // O_EXCL makes an existing name an error instead of overwriting it. That return comes before the
  // cleanup below, so a file made by someone else is never removed.
  auto fd = dir.OpenEntry(name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](const platform::Error& err) -> platform::Result<void> {
    (void)dir.RemoveEntry(name);
    return std::unexpected(err);
  };
  if (::fchmod(fd->get(), mode) != 0) return fail(platform::MakePathError("chmod", name, errno));
  if (auto written = platform::WriteAll(fd->get(), bytes); !written) return fail(written.error());
  // Some file systems report a failed write only on close, so the file counts as written only once
  // close has succeeded too.
  if (int err = fd->close(); err != 0) return fail(platform::MakePathError("close", name, err));
  return {};
}

// The whole regular file |name|; a missing one fails with ENOENT.
platform::Result<std::string> readPrivateRootFile(const platform::ConfinedDir& dir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the type check can only follow once the entry is
  // open.
  auto fd = dir.OpenEntry(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  // Checking the descriptor and not the name ties the answer to the file that is read next, even
  // if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(platform::MakePathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return platform::Fail("result entry is not a regular file");
  return platform::ReadAll(fd->get(), std::numeric_limits<size_t>::max());
}

// ---- paging --------------------------------------------------------------

struct PageBounds {
  int64_t End = 0;
  int64_t Total = 0;
};

// The code points of |text| from |offset|: at most |limit| of them and at
// most the page budget in bytes, each invalid byte standing as U+FFFD.
platform::Result<std::pair<std::string, PageBounds>> runePage(std::string_view text, int64_t offset,
                                                              int64_t limit, std::string_view outsideMessage) {
  std::string page;
  int64_t index = 0;
  // Stays -1 while the page is still open. Once set, nothing more is appended, so a short
  // character after one that didn't fit cannot slip in and leave a gap.
  int64_t end = -1;
  size_t pageBytes = 0;
  // The loop runs to the end of the text even after the page is full, because the total is the
  // final count. For "hello" with offset 1 and limit 2 it collects "el", sets end to 3 at the
  // second "l" and finishes with a total of 5.
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t rune = platform::DecodeRune(text, i, &size);
    if (end < 0 && index >= offset) {
      std::string encoded;
      platform::AppendRune(encoded, rune);
      // The budget is checked on the character as re-encoded, so an invalid byte costs the three
      // bytes of U+FFFD and not one.
      if (index - offset >= limit || pageBytes + encoded.size() > kResultPageBudget) {
        end = index;
      } else {
        page += encoded;
        pageBytes += encoded.size();
      }
    }
    ++index;
    i += size;
  }
  // An offset equal to the length is allowed and gives an empty page, which also covers offset 0
  // in an empty text.
  if (offset > index) return std::unexpected(readError(kResultInvalidCursor, outsideMessage));
  if (end < 0) end = index;
  return std::pair{std::move(page), PageBounds{end, index}};
}

// The largest end of items from |offset| whose list encodes within the budget.
platform::Result<std::pair<jsonvalue::Value, PageBounds>> arrayPage(const jsonvalue::List& list, int64_t offset,
                                                                    int64_t limit) {
  auto total = static_cast<int64_t>(list.size());
  if (offset > total) {
    return std::unexpected(readError(kResultInvalidCursor, "cursor offset is outside the selected JSON array"));
  }
  // offset is at most total here and the caller has bounded limit, so the sum cannot overflow.
  int64_t upper = std::min(total, offset + limit);
  size_t bytes = 2;  // "[" and "]"
  int64_t end = offset;
  jsonvalue::List page = jsonvalue::List::New();
  for (int64_t i = offset; i < upper; ++i) {
    auto encoded = compactJSON(list.At(static_cast<size_t>(i)));
    if (!encoded) return std::unexpected(encoded.error());
    // Adds the item's encoding and, from the second item on, a comma. Items 1 and 22 give 2 + 1 =
    // 3 and then 3 + 2 + 1 = 6, the length of [1,22].
    size_t next = bytes + encoded->size() + (i > offset ? 1 : 0);
    // Stops at the first item that doesn't fit instead of trying later ones, since a page must be
    // one unbroken run for a single offset to describe it.
    if (next > kResultPageBudget) break;
    bytes = next;
    page.Append(list.At(static_cast<size_t>(i)));
    end = i + 1;
  }
  // Not even the first item fitted. An empty page would carry a cursor to the same offset and the
  // caller would never get on, so an error asks for a narrower selector instead.
  if (end == offset && offset < total) {
    return std::unexpected(readError(
        kResultSelectorRequired, "the next JSON array item exceeds the page budget; use a more specific selector"));
  }
  return std::pair{jsonvalue::Value(std::move(page)), PageBounds{end, total}};
}

// Works like arrayPage with members in place of items. The offset counts members in key order, so
// it means the same member on each call as long as that order is kept.
platform::Result<std::pair<jsonvalue::Value, PageBounds>> objectPage(const jsonvalue::Object& object,
                                                                     int64_t offset, int64_t limit) {
  auto members = object.Members();  // ordered by key bytes
  auto total = static_cast<int64_t>(members.size());
  if (offset > total) {
    return std::unexpected(readError(kResultInvalidCursor, "cursor offset is outside the selected JSON object"));
  }
  int64_t upper = std::min(total, offset + limit);
  size_t bytes = 2;  // "{" and "}"
  int64_t end = offset;
  jsonvalue::Object page = jsonvalue::Object::New();
  for (int64_t i = offset; i < upper; ++i) {
    const jsonvalue::Member& member = members[static_cast<size_t>(i)];
    auto value = compactJSON(member.value);
    if (!value) return std::unexpected(value.error());
    // Adds the quoted key, the colon and the value, and a comma from the second member on.
    // {"a":1,"b":22} counts 2 + 3 + 1 + 1 = 7 and then 7 + 3 + 1 + 2 + 1 = 14.
    size_t next = bytes + quotedJSON(member.key).size() + 1 + value->size() + (i > offset ? 1 : 0);
    if (next > kResultPageBudget) break;
    bytes = next;
    page.Set(member.key, member.value);
    end = i + 1;
  }
  // Same rule as for arrays: a first member over the budget is an error, because a page without
  // progress would repeat forever.
  if (end == offset && offset < total) {
    return std::unexpected(readError(
        kResultSelectorRequired, "the next JSON object value exceeds the page budget; select that key directly"));
  }
  return std::pair{jsonvalue::Value(std::move(page)), PageBounds{end, total}};
}

bool parseDecimalIndex(std::string_view segment, int64_t& out) {
  auto parsed = platform::ParseInt(segment);
  if (!parsed.ok()) return false;
  out = parsed.value;
  return true;
}

std::string timeText(platform::Time t) { return platform::FormatRFC3339Nano(t.UTC()); }

}  // namespace

// The code travels as a ResultReadError detail, from which ResultReadErrorCode gets it back. With
// an empty message the error shows a general text while the detail keeps the empty one.
platform::Error MakeResultReadError(std::string_view code, std::string message) {
  std::string text = message.empty() ? std::string("mcp result read failed") : message;
  return platform::Error::WithDetail(std::move(text), ResultReadError{std::string(code), std::move(message)});
}

// An error in which no ResultReadError is found gets the general read-failure code, so callers can
// always report some code.
std::string ResultReadErrorCode(const platform::Error& err) {
  const auto* detail = err.As<ResultReadError>();
  return detail ? detail->Code : std::string(kResultReadFailed);
}

jsonvalue::Object ReadResultOutput::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New(11);
  out.Set("result_ref", ResultRef);
  out.Set("sha256", SHA256);
  out.Set("format", Format);
  if (!Selector.empty()) out.Set("selector", Selector);
  out.Set("data", Data);
  out.Set("offset", Offset);
  out.Set("count", Count);
  out.Set("total_count", TotalCount);
  out.Set("has_more", HasMore);
  // paginateStoredResult fills the cursor only when more data follows, so on the last page the key
  // is missing altogether.
  if (!NextCursor.empty()) out.Set("next_cursor", NextCursor);
  out.Set("expires_at", ExpiresAt);
  return out;
}

// Both the stored bytes and the page sizes come from this encoding. Changing its options changes
// the hash and size of newly stored results and how many items fit a page.
platform::Result<std::string> compactJSON(const jsonvalue::Value& value) {
  return jsonvalue::Encode(value, jsonvalue::WriteOptions{.EscapeHTML = true});
}

// Returns the bytes to store and their format. A string that is itself valid JSON is stored as
// that JSON, so selectors work on it: the string {"a": 1} becomes the object {"a":1}, and the
// string 42 becomes a number.
platform::Result<std::pair<std::string, std::string>> encodeStoredResult(const jsonvalue::Value& value) {
  if (value.IsString()) {
    std::string_view text = value.AsString();
    if (!platform::IsBlank(text)) {
      if (auto parsed = jsonvalue::DecodeStrict(text); parsed) {
        auto encoded = compactJSON(*parsed);
        if (!encoded) return std::unexpected(encoded.error());
        return std::pair{std::move(*encoded), std::string(kResultFormatJSON)};
      }
    }
    // Text is kept raw, without JSON quotes, so its paging offsets count the characters of the
    // result itself.
    return std::pair{std::string(text), std::string(kResultFormatText)};
  }
  auto encoded = compactJSON(value);
  if (!encoded) return std::unexpected(encoded.error());
  return std::pair{std::move(*encoded), std::string(kResultFormatJSON)};
}

platform::Result<std::string> newOpaqueResultRef() {
  auto body = randomBase64(kResultRefBytes);
  if (!body) return std::unexpected(body.error());
  return std::string(kResultRefPrefix) + *body;
}

// ReadResult builds file names from the reference, so this check must come first: past the prefix
// it admits exactly 32 characters of the URL alphabet, which has neither "/" nor ".".
bool validOpaqueResultRef(std::string_view ref) {
  if (!ref.starts_with(kResultRefPrefix)) return false;
  std::string_view body = ref.substr(kResultRefPrefix.size());
  if (body.size() != kResultRefChars) return false;
  auto bytes = decodeStrictRawURL(body);
  return bytes && bytes->size() == kResultRefBytes;
}

// The kind and a NUL byte go in front of the value, so an owner and a session with the same name
// hash differently. Surrounding space is dropped, so " bob " and "bob" match.
std::string resultBindingHash(std::string_view kind, std::string_view value) {
  std::string input(kind);
  input.push_back('\0');
  input += platform::TrimSpace(value);
  return platform::SHA256Hex(input);
}

// Brings different spellings of one project root to a single form before hashing. If no absolute
// path can be had, the trimmed text is cleaned and used as it is.
std::string canonicalResultProjectRoot(std::string_view projectRoot) {
  std::string trimmed = platform::TrimSpace(projectRoot);
  auto abs = platform::Abs(trimmed);
  return platform::Clean(abs ? *abs : trimmed);
}

// The keys must match those decodeStoredResultRecord looks up, since a key missing there is not
// reported but leaves its field empty. Doubled braces are literal ones in the format string;
// version and size_bytes are written as bare numbers.
platform::Result<std::string> encodeStoredResultRecord(const StoredResultRecord& r) {
  return fmt::format(
      R"({{"version":{},"result_ref":{},"owner_hash":{},"session_hash":{},"project_hash":{},"cursor_key":{},)"
      R"("sha256":{},"format":{},"format_description":{},"size_bytes":{},"created_at":{},"expires_at":{}}})",
      r.Version, quotedJSON(r.ResultRef), quotedJSON(r.OwnerHash), quotedJSON(r.SessionHash),
      quotedJSON(r.ProjectHash), quotedJSON(r.CursorKey), quotedJSON(r.SHA256), quotedJSON(r.Format),
      quotedJSON(r.FormatDescription), r.SizeBytes, quotedJSON(timeText(r.CreatedAt)),
      quotedJSON(timeText(r.ExpiresAt)));
}

platform::Result<StoredResultRecord> decodeStoredResultRecord(std::string_view text) {
  auto invalid = [] { return std::unexpected(platform::Error(std::string(kMsgMetadataInvalid))); };
  auto decoded = jsonvalue::DecodeStrict(text);
  if (!decoded) return invalid();
  StoredResultRecord record;
  // Clears the struct's default, so metadata without a version cannot pass for a current one;
  // ReadResult accepts version 1 only.
  record.Version = 0;
  if (decoded->IsAbsent()) return record;  // "null" leaves every field empty
  if (!decoded->IsObject()) return invalid();
  const jsonvalue::Object object = decoded->AsObject();
  // The three readers share one rule: an absent value leaves the field as it was and succeeds,
  // while a value of the wrong type fails the whole record.
  auto readText = [&](std::string_view key, std::string& out) {
    const jsonvalue::Value& v = object.Get(key);
    if (v.IsAbsent()) return true;
    if (!v.IsString()) return false;
    out = std::string(v.AsString());
    return true;
  };
  auto integer = [&](std::string_view key, int64_t& out) {
    const jsonvalue::Value& v = object.Get(key);
    if (v.IsAbsent()) return true;
    auto n = jsonvalue::IntValueStrict(v);
    if (!n) return false;
    out = *n;
    return true;
  };
  auto stamp = [&](std::string_view key, platform::Time& out) {
    std::string raw;
    if (!readText(key, raw)) return false;
    // readText also succeeds for an absent value, so absence is told apart here, before an empty
    // text reaches the time parser. A string that is present must parse.
    if (!object.Has(key) || object.Get(key).IsAbsent()) return true;
    auto parsed = platform::ParseRFC3339(raw);
    if (!parsed) return false;
    out = *parsed;
    return true;
  };
  if (!integer("version", record.Version) || !readText("result_ref", record.ResultRef) ||
      !readText("owner_hash", record.OwnerHash) || !readText("session_hash", record.SessionHash) ||
      !readText("project_hash", record.ProjectHash) || !readText("cursor_key", record.CursorKey) ||
      !readText("sha256", record.SHA256) || !readText("format", record.Format) ||
      !readText("format_description", record.FormatDescription) || !integer("size_bytes", record.SizeBytes) ||
      !stamp("created_at", record.CreatedAt) || !stamp("expires_at", record.ExpiresAt)) {
    return invalid();
  }
  return record;
}

// The cursor is the prefix followed by the Base64 of the JSON payload and its HMAC. key is the
// decoded key, not its Base64 text. The payload can be read by whoever holds the cursor, but not
// changed without breaking the tag.
std::string encodeResultCursor(std::string_view key, std::string_view ref, std::string_view selector,
                               int64_t offset) {
  std::string payload = "{\"result_ref\":" + quotedJSON(ref);
  if (!selector.empty()) payload += ",\"selector\":" + quotedJSON(selector);
  payload += fmt::format(",\"offset\":{}}}", offset);
  std::string signed_ = payload + platform::HMACSHA256(key, payload);
  return std::string(kResultCursorPrefix) + platform::Base64RawURLEncode(signed_);
}

platform::Result<int64_t> decodeResultCursor(const StoredResultRecord& record, std::string_view cursor,
                                             std::string_view ref, std::string_view selector) {
  // No cursor means the first page.
  if (cursor.empty()) return 0;
  if (!cursor.starts_with(kResultCursorPrefix)) return std::unexpected(readError(kResultInvalidCursor, kMsgCursorInvalid));
  auto raw = decodeStrictRawURL(cursor.substr(kResultCursorPrefix.size()));
  // The tag alone takes 32 bytes, so at least 33 are needed for any payload to be left. This also
  // keeps the subtraction below from wrapping around.
  if (!raw || raw->size() <= kCursorTagBytes) {
    return std::unexpected(readError(kResultInvalidCursor, kMsgCursorInvalid));
  }
  auto key = decodeStrictRawURL(record.CursorKey);
  // A bad key is the fault of the stored record and not of the caller's cursor, hence the
  // integrity code here and not the cursor code.
  if (!key || key->size() != kCursorKeyBytes) {
    return std::unexpected(readError(kResultIntegrityFailed, "stored MCP result cursor key is invalid"));
  }
  std::string_view payload = std::string_view(*raw).substr(0, raw->size() - kCursorTagBytes);
  std::string_view tag = std::string_view(*raw).substr(raw->size() - kCursorTagBytes);
  // The tag is checked before the payload is parsed, so only text signed with this record's key
  // gets further. The constant-time comparison doesn't reveal through its duration how many bytes
  // agree.
  if (!platform::ConstantTimeEqual(tag, platform::HMACSHA256(*key, payload))) {
    return std::unexpected(readError(kResultInvalidCursor, "cursor failed its integrity check"));
  }
  auto mismatch = [] {
    return std::unexpected(readError(kResultInvalidCursor, "cursor does not match result_ref and selector"));
  };
  auto decoded = jsonvalue::DecodeStrict(payload);
  if (!decoded || !decoded->IsObject()) return mismatch();
  const jsonvalue::Object object = decoded->AsObject();
  const jsonvalue::Value& refValue = object.Get("result_ref");
  const jsonvalue::Value& selectorValue = object.Get("selector");
  auto offset = jsonvalue::IntValueStrict(object.Get("offset"));
  // A valid tag only shows that the payload was signed with this key; the reference and selector
  // must still be the ones of this call, or the offset would count in some other value.
  if (!offset || *offset < 0 || !refValue.IsString() || refValue.AsString() != ref) return mismatch();
  if (!selectorValue.IsAbsent() && !selectorValue.IsString()) return mismatch();
  // encodeResultCursor leaves out an empty selector, so an absent one is compared as empty.
  std::string_view cursorSelector = selectorValue.IsString() ? selectorValue.AsString() : std::string_view();
  if (cursorSelector != selector) return mismatch();
  return *offset;
}

// Zero stands for the default; anything else outside 1 to max is refused and not clamped. A limit
// of 500 therefore works for text, with its maximum of 12000, but fails for an array, with its
// maximum of 200.
platform::Result<int64_t> normalizeResultLimit(int64_t limit, int64_t def, int64_t max) {
  if (limit == 0) return def;
  if (limit >= 1 && limit <= max) return limit;
  return std::unexpected(
      MakeResultReadError(kResultInvalidLimit, fmt::format("limit must be between 1 and {} for this result shape", max)));
}

platform::Result<jsonvalue::Value> applyJSONPointer(const jsonvalue::Value& root, std::string_view selectorView) {
  std::string selector = platform::TrimSpace(selectorView);
  // An empty selector means the whole document.
  if (selector.empty()) return root;
  if (selector.front() != '/') {
    return std::unexpected(
        readError(kResultInvalidSelector, "selector must be an RFC 6901 JSON Pointer beginning with /"));
  }
  jsonvalue::Value current = root;
  std::string_view rest = std::string_view(selector).substr(1);
  // For "/items/0" the first round takes "items" and the second "0", where no slash is found and
  // the loop ends. An empty segment counts as a key of its own, so "/a/" looks up the empty key
  // inside a.
  while (true) {
    size_t slash = rest.find('/');
    std::string segment(rest.substr(0, slash));
    // "~1" has to be replaced before "~0": "~01" then correctly becomes "~1", whereas the other
    // order would turn it into "/". Stepping past each replacement keeps its result from being
    // read as a new escape.
    for (size_t at = 0; (at = segment.find("~1", at)) != std::string::npos;) segment.replace(at, 2, "/"), ++at;
    for (size_t at = 0; (at = segment.find("~0", at)) != std::string::npos;) segment.replace(at, 2, "~"), ++at;
    if (current.IsList()) {
      int64_t index = 0;
      if (!parseDecimalIndex(segment, index) || index < 0 || index >= static_cast<int64_t>(current.size())) {
        return std::unexpected(MakeResultReadError(
            kResultSelectorNotFound, fmt::format("selector array index {} was not found", platform::Quote(segment))));
      }
      jsonvalue::Value next = current.At(static_cast<size_t>(index));
      current = std::move(next);
    } else if (current.IsObject()) {
      const jsonvalue::Value* next = current.Find(segment);
      if (next == nullptr) {
        return std::unexpected(MakeResultReadError(
            kResultSelectorNotFound, fmt::format("selector segment {} was not found", platform::Quote(segment))));
      }
      // next points into current, so the value is copied out before current is overwritten and its
      // old content released.
      jsonvalue::Value copy = *next;
      current = std::move(copy);
    } else {
      return std::unexpected(MakeResultReadError(
          kResultSelectorNotFound, fmt::format("selector cannot descend through segment {}", platform::Quote(segment))));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return current;
}

// The shape of the selected value decides the unit of offset, the default limit and the maximum.
// record must already have passed ReadResult's checks, since scope, expiry and hash are not looked
// at here.
platform::Result<ReadResultOutput> paginateStoredResult(const StoredResultRecord& record, std::string_view data,
                                                        std::string_view ref, std::string_view selector,
                                                        int64_t offset, int64_t limit) {
  ReadResultOutput out;
  out.ResultRef = std::string(ref);
  out.SHA256 = record.SHA256;
  out.Format = record.Format;
  out.Selector = std::string(selector);
  out.Offset = offset;
  out.ExpiresAt = timeText(record.ExpiresAt);
  PageBounds bounds;
  // Shared by plain text results and by JSON strings reached through a selector, which differ only
  // in the message for an offset past the end.
  auto textPage = [&](std::string_view text, std::string_view outside) -> platform::Result<void> {
    auto normalized = normalizeResultLimit(limit, kTextDefaultLimit, kTextMaxLimit);
    if (!normalized) return std::unexpected(normalized.error());
    auto page = runePage(text, offset, *normalized, outside);
    if (!page) return std::unexpected(page.error());
    out.Data = jsonvalue::Value(std::move(page->first));
    bounds = page->second;
    return {};
  };
  if (record.Format == kResultFormatText) {
    if (!selector.empty()) {
      return std::unexpected(readError(kResultSelectorNotSupported, "selector is only supported for JSON results"));
    }
    if (auto page = textPage(data, "cursor offset is outside the result"); !page) {
      return std::unexpected(page.error());
    }
  } else {
    auto parsed = jsonvalue::DecodeStrict(data);
    if (!parsed) return std::unexpected(readError(kResultIntegrityFailed, "stored JSON result is invalid"));
    auto selected = applyJSONPointer(*parsed, selector);
    if (!selected) return std::unexpected(selected.error());
    if (selected->IsString()) {
      if (auto page = textPage(selected->AsString(), "cursor offset is outside the selected JSON string"); !page) {
        return std::unexpected(page.error());
      }
    } else if (selected->IsList() || selected->IsObject()) {
      auto normalized = normalizeResultLimit(limit, kItemDefaultLimit, kItemMaxLimit);
      if (!normalized) return std::unexpected(normalized.error());
      auto page = selected->IsList() ? arrayPage(selected->AsList(), offset, *normalized)
                                     : objectPage(selected->AsObject(), offset, *normalized);
      if (!page) return std::unexpected(page.error());
      out.Data = std::move(page->first);
      bounds = page->second;
    } else {
      // A number, boolean or null is a single page of one element, so just offset 0 makes sense.
      // The limit has no effect here.
      if (offset != 0) {
        return std::unexpected(
            readError(kResultInvalidCursor, "scalar JSON results do not support a non-zero cursor"));
      }
      out.Data = *selected;
      bounds = PageBounds{1, 1};
    }
  }
  out.Count = bounds.End - offset;
  out.TotalCount = bounds.Total;
  // For 120 small array items with offset 50 and no limit given, the page ends at 100: count is
  // 50, more follows, and the next cursor carries offset 100.
  out.HasMore = bounds.End < bounds.Total;
  if (out.HasMore) {
    auto key = decodeStrictRawURL(record.CursorKey);
    if (!key) return std::unexpected(readError(kResultIntegrityFailed, "stored MCP result cursor key is invalid"));
    out.NextCursor = encodeResultCursor(*key, ref, selector, bounds.End);
  }
  return out;
}

// ---- the registry's store -------------------------------------------------

platform::Time Registry::currentResultTime() const { return (now_ ? now_() : platform::Now()).UTC(); }

platform::Result<StoredResultRecord> Registry::persistResult(std::string_view projectRoot, std::string_view owner,
                                                             std::string_view session, const jsonvalue::Value& value,
                                                             std::string_view formatDescription) const {
  // Without an owner and a session the result could not be bound to anyone, so nothing is encoded
  // or written.
  if (platform::IsBlank(owner) || platform::IsBlank(session)) {
    return std::unexpected(readError(kResultScopeUnavailable, kMsgScopeUnavailable));
  }
  auto encoded = encodeStoredResult(value);
  if (!encoded) return std::unexpected(wrapStore("mcp: marshal result failed: ", encoded.error()));
  auto ref = newOpaqueResultRef();
  if (!ref) return std::unexpected(wrapStore("mcp: create result reference failed: ", ref.error()));
  platform::Time now = currentResultTime();
  // Each result gets its own key, so a cursor signed for one result fails the tag check under
  // another.
  auto key = randomBase64(kCursorKeyBytes);
  if (!key) return std::unexpected(wrapStore("mcp: create result cursor key failed: ", key.error()));
  StoredResultRecord record;
  record.ResultRef = *ref;
  record.OwnerHash = resultBindingHash("owner", owner);
  record.SessionHash = resultBindingHash("session", session);
  record.ProjectHash = resultBindingHash("project", canonicalResultProjectRoot(projectRoot));
  record.CursorKey = *key;
  // The hash covers the encoded bytes that go into the data file, not the original value, because
  // those are what ReadResult hashes again.
  record.SHA256 = platform::SHA256Hex(encoded->first);
  record.Format = encoded->second;
  record.FormatDescription = platform::TrimSpace(formatDescription);
  record.SizeBytes = static_cast<int64_t>(encoded->first.size());
  record.CreatedAt = now;
  record.ExpiresAt = now.Add(resultTTL_);
  auto metadata = encodeStoredResultRecord(record);
  if (!metadata) return std::unexpected(wrapStore("mcp: encode result metadata failed: ", metadata.error()));
  auto dir = createResultStoreRoot(storeRootPath(configDir_, projectRoot));
  if (!dir) return std::unexpected(dir.error());
  std::string dataName = record.ResultRef + ".data";
  // Data goes first and metadata last. ReadResult begins with the metadata, so finding it means
  // that the data was already written in full; if the metadata fails, the data file is taken away
  // again.
  if (auto written = writePrivateRootFile(*dir, dataName, encoded->first); !written) {
    return std::unexpected(wrapStore("mcp: write result data failed: ", written.error()));
  }
  if (auto written = writePrivateRootFile(*dir, record.ResultRef + ".json", *metadata); !written) {
    (void)dir->RemoveEntry(dataName);
    return std::unexpected(wrapStore("mcp: write result metadata failed: ", written.error()));
  }
  return record;
}

platform::Result<ReadResultOutput> Registry::ReadResult(std::string_view projectRoot, std::string_view owner,
                                                        std::string_view session, std::string_view refView,
                                                        std::string_view selectorView, std::string_view cursorView,
                                                        int64_t limit) const {
  if (platform::IsBlank(owner) || platform::IsBlank(session)) {
    return std::unexpected(readError(kResultScopeUnavailable, kMsgScopeUnavailable));
  }
  std::string ref = platform::TrimSpace(refView);
  std::string selector = platform::TrimSpace(selectorView);
  std::string cursor = platform::TrimSpace(cursorView);
  if (!validOpaqueResultRef(ref)) return std::unexpected(readError(kResultInvalidRef, "result_ref is invalid"));
  // Only negative limits can be refused this early. The upper bound depends on the selected value
  // and is checked while paginating.
  if (limit < 0) return std::unexpected(readError(kResultInvalidLimit, "limit must be greater than zero"));
  auto dir = platform::ConfinedDir::Open(storeRootPath(configDir_, projectRoot));
  if (!dir) {
    // A missing directory is reported like a missing reference, because the directory is created
    // when the first result is stored.
    if (platform::IsNotExist(dir.error())) return std::unexpected(readError(kResultNotFound, kMsgNotFound));
    return std::unexpected(wrapStore("mcp: open private result directory failed: ", dir.error()));
  }
  auto metadata = readPrivateRootFile(*dir, ref + ".json");
  if (!metadata) {
    if (platform::IsNotExist(metadata.error())) return std::unexpected(readError(kResultNotFound, kMsgNotFound));
    return std::unexpected(wrapStore("mcp: read result metadata failed: ", metadata.error()));
  }
  auto record = decodeStoredResultRecord(*metadata);
  // The metadata must name the same reference as the file it came from, so a file copied or
  // renamed to another reference is refused.
  if (!record || record->Version != 1 || record->ResultRef != ref) {
    return std::unexpected(readError(kResultIntegrityFailed, kMsgMetadataInvalid));
  }
  if (auto key = decodeStrictRawURL(record->CursorKey); !key || key->size() != kCursorKeyBytes) {
    return std::unexpected(readError(kResultIntegrityFailed, kMsgMetadataInvalid));
  }
  auto data = readPrivateRootFile(*dir, ref + ".data");
  if (!data) {
    if (platform::IsNotExist(data.error())) {
      return std::unexpected(readError(kResultNotFound, "result_ref data was not found"));
    }
    return std::unexpected(wrapStore("mcp: read result data failed: ", data.error()));
  }
  // Scope is compared before expiry and hash, so a caller from another scope gets the same answer
  // whether or not the result has expired. The hash inputs must be built exactly as in
  // persistResult.
  if (record->OwnerHash != resultBindingHash("owner", owner) ||
      record->SessionHash != resultBindingHash("session", session) ||
      record->ProjectHash != resultBindingHash("project", canonicalResultProjectRoot(projectRoot))) {
    return std::unexpected(
        readError(kResultScopeMismatch, "result_ref is not available in this owner, session, or project scope"));
  }
  // A result is already expired at the exact moment of ExpiresAt, not just after it.
  if (!record->ExpiresAt.After(currentResultTime())) {
    return std::unexpected(
        readError(kResultExpired, "result_ref has expired; rerun the MCP tool to obtain a fresh result"));
  }
  // Compares the data file with the hash taken when it was stored, so truncated or altered data is
  // refused before any of it is parsed or returned.
  if (platform::SHA256Hex(*data) != record->SHA256) {
    return std::unexpected(readError(kResultIntegrityFailed, "stored MCP result failed its integrity check"));
  }
  auto offset = decodeResultCursor(*record, cursor, ref, selector);
  if (!offset) return std::unexpected(offset.error());
  return paginateStoredResult(*record, *data, ref, selector, *offset, limit);
}

}  // namespace quarn::mcpclient
