/*
 * Checks how MCP results are stored and read back in pages, with real files and a clock the test
 * sets by hand. Storing writes a data file and a metadata file named after one reference; reading
 * takes that reference with the same project, owner and session and returns a page, with a cursor
 * for the next while more remains. Because the store is plain files, tests damage or swap them
 * between the two steps. The record also holds the key for cursors, which lets a test build valid
 * ones for offsets that no page would hand out.
 */
#include "mcp/client/result_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mcp/client/registry.h"
#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "protocol/jsonvalue/codec.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A registry whose store lives in its own directory and whose clock the test moves.
struct StoreFixture {
  TempDir config;
  TempDir project;
  // Shared with the registry, so assigning through this pointer moves the registry's time as well.
  // The fixed start makes the timestamps in the metadata predictable.
  std::shared_ptr<platform::Time> now = std::make_shared<platform::Time>(platform::FromUnix(1'800'000'000));
  std::shared_ptr<Registry> registry;

  StoreFixture() {
    RegistryOptions options;
    options.ConfigDir = config.str();
    // The lambda holds its own copy of the pointer, so the clock lives as long as the registry
    // does.
    options.Now = [clock = now] { return *clock; };
    registry = NewRegistry(std::move(options));
  }
  // The description is passed with spaces around it to show that the record holds it trimmed. If
  // storing fails, the failure is reported and an empty record returned, so the test goes on
  // without touching a missing value.
  StoredResultRecord store(const jsonvalue::Value& value) {
    auto record = registry->persistResult(project.str(), "owner", "session", value, " described ");
    EXPECT_TRUE(record.has_value()) << record.error().message();
    return record.value_or(StoredResultRecord{});
  }
  // A limit of 0 asks for the default of the result's shape: 4000 characters for text, 50 items
  // for an array. The session comes last because only the scope check changes it.
  platform::Result<ReadResultOutput> read(std::string_view ref, std::string_view selector = "",
                                          std::string_view cursor = "", int64_t limit = 0,
                                          std::string_view session = "session") {
    return registry->ReadResult(project.str(), "owner", session, ref, selector, cursor, limit);
  }
  // Both files of a result share its reference as their name and differ only in the extension,
  // ".data" or ".json".
  fs::path file(const StoredResultRecord& record, std::string_view ext) const {
    return config.path() / "mcp-results" / (record.ResultRef + std::string(ext));
  }
};

std::string codeOf(const platform::Result<ReadResultOutput>& out) {
  return out ? std::string("<ok>") : ResultReadErrorCode(out.error());
}
std::string messageOf(const platform::Result<ReadResultOutput>& out) {
  return out ? std::string("<ok>") : out.error().message();
}
// Uses lstat, so a link would report its own mode and not its target's. A missing file gives 0,
// which equals none of the modes expected below.
mode_t modeOf(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(MCPResultStoreTest, AResultRoundTripsWithItsDigestAndPrivateModes) {
  for (bool managed : {false, true}) {
    // Declared before the fixture, so the setting is in force when the registry is built and when
    // it writes. The spaces and the capital letter show that the value is matched loosely.
    ScopedEnv isolation("QUARN_RUNTIME_ISOLATION", managed ? std::optional<std::string>(" Enforced ") : std::nullopt);
    StoreFixture f;
    // The value is a string, but its text parses as JSON and is stored as such. The file gets the
    // rewritten form, with sorted keys, no spaces and <, & and > as escapes.
    StoredResultRecord record = f.store(jsonvalue::Value("{\"b\": 1, \"a\": \"<&>\"}"));
    EXPECT_EQ(record.Format, "json");
    EXPECT_EQ(record.FormatDescription, "described");
    // The prefix "mcp_result_" has 11 characters and the body 32.
    EXPECT_EQ(record.ResultRef.size(), 43u);
    EXPECT_TRUE(validOpaqueResultRef(record.ResultRef));
    auto data = platform::ReadFile(f.file(record, ".data").string());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, R"({"a":"\u003c\u0026\u003e","b":1})");
    // Digest and size describe the bytes in the file, not the string that was handed in, so a
    // reader can check the file by itself.
    EXPECT_EQ(record.SHA256, platform::SHA256Hex(*data));
    EXPECT_EQ(record.SizeBytes, static_cast<int64_t>(data->size()));
    auto meta = platform::ReadFile(f.file(record, ".json").string());
    ASSERT_TRUE(meta.has_value());
    EXPECT_TRUE(meta->starts_with("{\"version\":1,\"result_ref\":\"" + record.ResultRef + "\",\"owner_hash\":"));
    EXPECT_NE(meta->find("\"created_at\":\"2027-01-15T08:00:00Z\",\"expires_at\":\"2027-01-16T08:00:00Z\"}"),
              std::string::npos)
        << *meta;
    // In managed mode the group gets the same access as the owner, for the directory and both
    // files; otherwise only the owner has any.
    EXPECT_EQ(modeOf(f.config.path() / "mcp-results"), managed ? 0770u : 0700u);
    EXPECT_EQ(modeOf(f.file(record, ".data")), managed ? 0660u : 0600u);
    EXPECT_EQ(modeOf(f.file(record, ".json")), managed ? 0660u : 0600u);

    auto out = f.read(record.ResultRef);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->SHA256, record.SHA256);
    // Reading decodes the data, so the escapes from the file are gone again. The count is the
    // number of members in the object.
    EXPECT_EQ(jsonvalue::Stringify(out->Data), R"({"a":"<&>","b":1})");
    EXPECT_EQ(out->Count, 2);
    EXPECT_FALSE(out->HasMore);
    // A root written with a "." segment and a trailing "/" names the same project.
    auto dotted = f.registry->ReadResult(f.project.str() + "/./", "owner", "session", record.ResultRef, "", "", 0);
    EXPECT_TRUE(dotted.has_value()) << messageOf(dotted);
  }
}

TEST(MCPResultStoreTest, ReadsAreRefusedWithTheirCodes) {
  StoreFixture f;
  StoredResultRecord record = f.store(jsonvalue::Value("plain text"));
  EXPECT_EQ(record.Format, "text");
  // The part after the prefix is the raw material for references that are wrong in just one way.
  std::string body = record.ResultRef.substr(kResultRefPrefix.size());

  // Blank scope comes before the reference is looked at.
  EXPECT_EQ(codeOf(f.registry->ReadResult(f.project.str(), "owner", "  ", "bad", "", "", 0)),
            "result_scope_unavailable");
  EXPECT_EQ(messageOf(f.registry->ReadResult(f.project.str(), "", "s", "bad", "", "", 0)),
            "MCP result owner and session scope are required");
  // One body is a character short and one a character long. The other two have the right length
  // but end in "+" or a newline, which are outside the allowed characters.
  for (const std::string& ref : {"mcp_result_" + body.substr(1), "mcp_result_" + body + "A",
                                 "mcp_result_" + body.substr(1) + "+", "mcp_result_" + body.substr(1) + "\n"}) {
    EXPECT_EQ(codeOf(f.read(ref)), "invalid_result_ref") << ref;
  }
  // Well formed but never stored, so it passes the format check and fails only at the lookup.
  std::string other = "mcp_result_" + std::string(32, 'A');
  EXPECT_EQ(messageOf(f.read(other)), "result_ref was not found");
  EXPECT_EQ(codeOf(f.read(record.ResultRef, "", "", -1)), "invalid_limit");
  EXPECT_EQ(codeOf(f.read(record.ResultRef, "", "", 0, "other-session")), "result_scope_mismatch");
  EXPECT_EQ(codeOf(f.registry->ReadResult(f.config.str(), "owner", "session", record.ResultRef, "", "", 0)),
            "result_scope_mismatch");
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "/a")), "selector is only supported for JSON results");

  // At the very instant of expiry the result is gone.
  *f.now = record.ExpiresAt;
  // A result is valid strictly before its expiry. The expired read leaves the files alone: once
  // the clock is set back, the reads below find them again.
  EXPECT_EQ(messageOf(f.read(record.ResultRef)),
            "result_ref has expired; rerun the MCP tool to obtain a fresh result");
  *f.now = record.CreatedAt;

  // Damaged files.
  fs::path data = f.file(record, ".data");
  fs::path meta = f.file(record, ".json");
  std::string original = *platform::ReadFile(data.string());
  // Flipping the lowest bit turns the "p" into a "q" and keeps the size, so only the digest can
  // reveal the change.
  std::string flipped = original;
  flipped[0] ^= 1;
  ASSERT_TRUE(platform::WriteFileAtomic(data.string(), flipped, 0600).has_value());
  EXPECT_EQ(messageOf(f.read(record.ResultRef)), "stored MCP result failed its integrity check");
  EXPECT_EQ(codeOf(f.read(record.ResultRef)), "result_integrity_failed");

  // A data file swapped for a link is never followed.
  TempDir outside;
  // The target holds the original bytes, so following the link would pass the digest check and
  // succeed. The failure therefore comes from the link itself.
  fs::path target = outside.WriteFile("data", original);
  fs::remove(data);
  fs::create_symlink(target, data);
  auto linked = f.read(record.ResultRef);
  EXPECT_EQ(codeOf(linked), "result_read_failed");
  EXPECT_TRUE(messageOf(linked).starts_with("mcp: read result data failed: ")) << messageOf(linked);
  // This removes the link and not the file it points to, leaving a result with metadata but no
  // data.
  fs::remove(data);
  EXPECT_EQ(messageOf(f.read(record.ResultRef)), "result_ref data was not found");
  fs::create_directory(data);
  EXPECT_EQ(messageOf(f.read(record.ResultRef)), "mcp: read result data failed: result entry is not a regular file");

  std::string metaText = *platform::ReadFile(meta.string());
  // The data path is still a directory here, yet the metadata is what gets reported, so it must be
  // checked first. The last variant changes nothing but the version number, which shows that an
  // unknown version is refused even when all other fields are good.
  for (const std::string& bad : {std::string("null"), std::string("[]"), std::string("{\"version\":\"1\"}"),
                                 std::string("{"), std::string(metaText).replace(metaText.find("\"version\":1"), 11, "\"version\":2")}) {
    ASSERT_TRUE(platform::WriteFileAtomic(meta.string(), bad, 0600).has_value());
    EXPECT_EQ(messageOf(f.read(record.ResultRef)), "stored MCP result metadata is invalid") << bad;
  }
}

TEST(MCPResultStoreTest, TextPagesStayWithinTheByteBudget) {
  StoreFixture f;
  std::string text;
  // This gives 10000 characters in 30000 bytes, so limits counted in characters and the budget
  // counted in bytes lead to different page sizes.
  for (int i = 0; i < 10000; ++i) text += "\u20ac";  // three bytes each
  StoredResultRecord record = f.store(jsonvalue::Value(text));
  auto first = f.read(record.ResultRef, "", "", 12000);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The limit allows 12000 characters, but the budget ends the page first: 4096 x 3 = 12288 bytes.
  // Count and total are in characters, and no character is split.
  EXPECT_EQ(first->Count, 4096);
  EXPECT_EQ(first->TotalCount, 10000);
  EXPECT_EQ(first->Data.AsString().size(), kResultPageBudget);
  EXPECT_TRUE(first->HasMore);
  ASSERT_TRUE(first->NextCursor.starts_with("mcp_cursor_"));
  // The cursor fixes the position only, so the page size may change between reads. This page
  // starts at 4096 and has the default 4000 characters.
  auto second = f.read(record.ResultRef, "", first->NextCursor, 0);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Offset, 4096);
  EXPECT_EQ(second->Count, 4000);
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "", "", 12001)),
            "limit must be between 1 and 12000 for this result shape");

  // Any altered byte of a cursor fails its integrity check.
  auto raw = platform::Base64RawURLDecode(first->NextCursor.substr(kResultCursorPrefix.size()));
  ASSERT_TRUE(raw.has_value());
  // One byte near the start and the last one are changed. Both cursors still decode, so it is the
  // integrity check that refuses them.
  for (size_t at : {size_t(3), raw->size() - 1}) {
    std::string altered = *raw;
    altered[at] ^= 1;
    std::string cursor = std::string(kResultCursorPrefix) + platform::Base64RawURLEncode(altered);
    EXPECT_EQ(messageOf(f.read(record.ResultRef, "", cursor)), "cursor failed its integrity check") << at;
  }
  // This decodes to three bytes, too few for a cursor, so it is called invalid before any
  // integrity check. The next one lacks the prefix.
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "", "mcp_cursor_AAAA")), "cursor is invalid");
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "", "nope")), "cursor is invalid");

  // A cursor at the end gives an empty page; one beyond is outside.
  std::string key = *platform::Base64RawURLDecode(record.CursorKey);
  // An offset equal to the total is still inside the result and ends the paging: no items, nothing
  // more, no further cursor. One step further, 10001, is an error.
  auto end = f.read(record.ResultRef, "", encodeResultCursor(key, record.ResultRef, "", 10000));
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(end->Count, 0);
  EXPECT_FALSE(end->HasMore);
  EXPECT_TRUE(end->NextCursor.empty());
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "", encodeResultCursor(key, record.ResultRef, "", 10001))),
            "cursor offset is outside the result");
}

TEST(MCPResultStoreTest, SelectorsAndJSONPages) {
  StoreFixture f;
  jsonvalue::Object doc = testing::Obj(R"({"a/b": 1, "a~1": 2, "": 3, "items": ["x", "y", "z"],
      "big": [")" + std::string(13000, 'q') + R"(", 1], "many": [], "wide": {}})");
  // Filled in a loop and then set over the empty "many" from the literal, so the object keeps
  // seven members.
  jsonvalue::List many = jsonvalue::List::New();
  for (int i = 0; i < 250; ++i) many.Append(i);
  doc.Set("many", many);
  StoredResultRecord record = f.store(jsonvalue::Value(doc));

  struct Case {
    std::string selector;
    std::string want;  // the data, or the error message
  };
  // In a pointer "~1" stands for "/" and "~0" for "~", decoded in that order: "/a~01" means the
  // key "a~1", while the reverse order would reach "a/b". A lone "/" selects the member with the
  // empty key, not the whole document. The first item of "big" alone is larger than a page, so no
  // page can be formed.
  for (const Case& c : std::vector<Case>{
           {"/a~1b", "1"},
           {"/a~01", "2"},
           {"/", "3"},
           {"/items/01", "\"y\""},
           {"/items/+2", "\"z\""},
           {"items/0", "selector must be an RFC 6901 JSON Pointer beginning with /"},
           {"/items/-", "selector array index \"-\" was not found"},
           {"/items/3", "selector array index \"3\" was not found"},
           {"/nope", "selector segment \"nope\" was not found"},
           {"/a~1b/c", "selector cannot descend through segment \"c\""},
           {"/big", "the next JSON array item exceeds the page budget; use a more specific selector"},
       }) {
    auto out = f.read(record.ResultRef, c.selector);
    EXPECT_EQ(out ? jsonvalue::Stringify(out->Data) : out.error().message(), c.want) << c.selector;
  }
  EXPECT_EQ(codeOf(f.read(record.ResultRef, "/big")), "selector_required");
  // The oversized item itself reads as a string page.
  auto item = f.read(record.ResultRef, "/big/0");
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->Count, 4000);
  EXPECT_EQ(item->TotalCount, 13000);

  // Items have a lower ceiling than text: 200 against 12000 characters.
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "/many", "", 250)),
            "limit must be between 1 and 200 for this result shape");
  auto page = f.read(record.ResultRef, "/many");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Count, 50);
  EXPECT_EQ(page->Selector, "/many");
  // The selector is trimmed before it is compared with the one in the cursor. Starting at 50, the
  // 200 items reach exactly the end of the 250, so nothing more is announced.
  auto next = f.read(record.ResultRef, " /many ", page->NextCursor, 200);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->Offset, 50);
  EXPECT_EQ(next->Count, 200);
  EXPECT_FALSE(next->HasMore);
  // A cursor is tied to the selector it was issued for, so an offset into the array can't be used
  // on one of its items.
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "/many/0", page->NextCursor)),
            "cursor does not match result_ref and selector");
  std::string key = *platform::Base64RawURLDecode(record.CursorKey);
  // Built with the record's own key, so the cursor passes the integrity check and the offset
  // itself gets tested. A scalar has only offset 0, and an empty object ends there too.
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "/a~1b", encodeResultCursor(key, record.ResultRef, "/a~1b", 1))),
            "scalar JSON results do not support a non-zero cursor");
  EXPECT_EQ(messageOf(f.read(record.ResultRef, "/wide", encodeResultCursor(key, record.ResultRef, "/wide", 1))),
            "cursor offset is outside the selected JSON object");

  // The whole object pages its members by key.
  auto whole = f.read(record.ResultRef, "", "", 3);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(jsonvalue::Stringify(whole->Data), R"({"":3,"a/b":1,"a~1":2})");
  EXPECT_EQ(whole->TotalCount, 7);
  // In key order "big" comes fourth, and its value exceeds the budget by itself. The read fails
  // instead of returning an empty page, which would leave the reader stuck at the same cursor.
  auto rest = f.read(record.ResultRef, "", whole->NextCursor, 1);
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().message(), "the next JSON object value exceeds the page budget; select that key directly");
}

TEST(MCPResultStoreTest, StoringNeedsBothScopes) {
  StoreFixture f;
  auto record = f.registry->persistResult(f.project.str(), "owner", " ", jsonvalue::Value("x"), "");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(ResultReadErrorCode(record.error()), "result_scope_unavailable");
  // The blank session is refused before anything is written, so not even the directory appears.
  EXPECT_FALSE(fs::exists(f.config.path() / "mcp-results"));
  // An error that did not come from reading a result still maps to a general code, and an empty
  // message is replaced by a standard text.
  EXPECT_EQ(ResultReadErrorCode(platform::Error("plain")), "result_read_failed");
  EXPECT_EQ(MakeResultReadError("x", "").message(), "mcp result read failed");
}

TEST(MCPResultStoreTest, WithoutAConfigDirectoryTheStoreIsUnderTheProject) {
  TempDir project;
  RegistryOptions options;
  auto registry = NewRegistry(std::move(options));
  auto record = registry->persistResult(project.str(), "o", "s", jsonvalue::Value(jsonvalue::List{1, 2}), "");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // With no configuration directory given, the files go below the project passed to persistResult.
  EXPECT_TRUE(fs::exists(project.path() / ".quarn" / "mcp-results" / (record->ResultRef + ".data")));
  // Array indexes start at 0, so "/1" selects the second element. A scalar counts as one item.
  auto out = registry->ReadResult(project.str(), "o", "s", record->ResultRef, "/1", "", 0);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(jsonvalue::Stringify(out->Data), "2");
  EXPECT_EQ(out->Count, 1);
}

}  // namespace
}  // namespace quarn::mcpclient
