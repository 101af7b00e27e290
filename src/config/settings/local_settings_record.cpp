/*
 * Keeps a small JSON record for each local settings file, so that entries qrn added can be told
 * from entries that came with the file. Writing stores the digest of the new bytes with the list
 * of entries; reading hashes the file as it is now and returns the list only if path and digest
 * both match. Both sides clean the path first, since the record's file name is derived from it.
 */
#include "config/settings/local_settings_record.h"

#include "config/config.h"
#include "config/settings/settings_file.h"
#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::settings {
namespace {

constexpr std::string_view kRecordDirectory = "local-settings";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kDigestKey = "sha256";
constexpr std::string_view kAllowKey = "allow";
constexpr std::string_view kDirectoriesKey = "additionalDirectories";

// Hashing the path gives a name of fixed length without slashes, so a path of any depth fits in
// one flat directory.
std::string recordPath(std::string_view configDir, const std::string& path) {
  return platform::Join(std::string(configDir), kRecordDirectory, platform::SHA256Hex(path) + ".json");
}

// The record's object; {} when it is missing or unreadable.
jsonvalue::Object readRecord(const std::string& file) {
  auto content = platform::ReadRegularFile(file, config::kMaxSettingsFileBytes);
  if (!content) return jsonvalue::Object::New();
  auto decoded = jsonvalue::DecodeStrict(*content);
  // Content that is not a JSON object is treated like a missing record, so a damaged record
  // vouches for nothing.
  if (!decoded || !decoded->IsObject() || decoded->AsObject().IsNull()) return jsonvalue::Object::New();
  return decoded->AsObject();
}

std::vector<std::string> strings(const jsonvalue::Value& v) {
  return jsonvalue::TrimmedStringListValue(v).value_or(std::vector<std::string>{});
}

// The recorded entries, when the record is of |path| and says it last
// wrote the bytes whose digest is |digest|.
std::optional<LocalSettingsWrites> recordedFor(const jsonvalue::Object& record, const std::string& path,
                                               std::string_view digest) {
  // The stored path is checked too, so a record file copied or renamed to another file's digest is
  // not accepted.
  if (jsonvalue::StringValue(record.Get(kPathKey)) != path) return std::nullopt;
  if (jsonvalue::StringValue(record.Get(kDigestKey)) != digest) return std::nullopt;
  return LocalSettingsWrites{strings(record.Get(kAllowKey)), strings(record.Get(kDirectoriesKey))};
}

}  // namespace

// Any doubt gives nullopt: no configuration directory, a relative path, no record, or an
// unreadable file. The digest covers the raw bytes, so even a changed space ends the match.
std::optional<LocalSettingsWrites> LocalSettingsWrittenByQrn(std::string_view configDir, std::string_view pathView) {
  const std::string path = platform::Clean(std::string(pathView));
  if (configDir.empty() || !platform::IsAbs(path)) return std::nullopt;
  const jsonvalue::Object record = readRecord(recordPath(configDir, path));
  if (record.empty()) return std::nullopt;
  auto content = platform::ReadRegularFile(path, config::kMaxSettingsFileBytes);
  if (!content) return std::nullopt;
  return recordedFor(record, path, platform::SHA256Hex(*content));
}

platform::Result<void> RecordLocalSettingsWrite(std::string_view configDir, std::string_view pathView,
                                                std::string_view before, std::string_view after,
                                                const std::function<void(LocalSettingsWrites&)>& change) {
  const std::string path = platform::Clean(std::string(pathView));
  // Nothing is recorded here, yet the result is success, so the caller cannot take success as
  // proof that a record exists.
  if (configDir.empty() || !platform::IsAbs(path)) return {};
  const auto read = [](const std::string& file) -> platform::Result<jsonvalue::Object> { return readRecord(file); };
  return UpdateSettingsFile(recordPath(configDir, path), read, [&](jsonvalue::Object& record) {
    // The old entries carry over only if |before| still has the recorded digest. For a file that
    // came with the repository, the list starts empty, and after |change| adds "Bash(make)" it
    // holds that rule alone.
    LocalSettingsWrites writes =
        recordedFor(record, path, platform::SHA256Hex(before)).value_or(LocalSettingsWrites{});
    change(writes);
    // The whole object is replaced, so path, digest and entries always describe the same write.
    record = jsonvalue::Object{{kPathKey, jsonvalue::Value(path)},
                               {kDigestKey, jsonvalue::Value(platform::SHA256Hex(after))},
                               {kAllowKey, jsonvalue::Value::StringListOf(writes.Allow)},
                               {kDirectoriesKey, jsonvalue::Value::StringListOf(writes.AdditionalDirectories)}};
    return platform::Result<void>{};
  });
}

}  // namespace quarn::settings
