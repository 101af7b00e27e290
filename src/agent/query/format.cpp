#include "agent/query/format.h"

#include <cmath>

#include "agent/query/internal.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

// The characters after which a text needs shell quoting.
constexpr std::string_view kShellSpecialCharacters = " \t\n'\"\\$&;|<>`*?()[]{}!";

std::vector<std::string> numericTextsOfKeys(const protocol::AttachmentMessage& attachment,
                                            std::span<const std::string_view> keys,
                                            bool grouped) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    out.push_back(numericAttachmentText(attachment.Additional.Get(key), grouped));
  }
  return out;
}

}  // namespace

std::string shellQuote(std::string_view text) {
  if (text.empty()) return "''";
  if (text.find_first_of(kShellSpecialCharacters) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> StringSliceFromAny(const jsonvalue::Value& value) {
  std::vector<std::string> out;
  const jsonvalue::List items = jsonvalue::SliceValue(value);
  if (items.empty()) {
    if (std::string text = jsonvalue::TrimmedStringValue(value); !text.empty()) {
      out.push_back(std::move(text));
    }
    return out;
  }
  for (const auto& item : items) {
    if (std::string text = jsonvalue::TrimmedStringValue(item); !text.empty()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::string numericAttachmentText(const jsonvalue::Value& value, bool grouped) {
  // A whole native number beyond the 64-bit range would read as a clamped
  // integer; it is printed as the number it is.
  if (value.IsNativeFloat() && std::isfinite(value.AsDouble()) &&
      (value.AsDouble() >= 0x1p63 || value.AsDouble() < -0x1p63)) {
    return platform::FormatFloat(value.AsDouble(), 'f', -1, 64);
  }
  if (auto n = jsonvalue::IntValueStrict(value)) {
    return grouped ? formatInt(*n) : platform::FormatInt(*n);
  }
  // AsDouble widens a 32-bit value first, so its digits are those of the
  // widened value.
  if (value.IsNativeFloat()) return platform::FormatFloat(value.AsDouble(), 'f', -1, 64);
  if (std::string text = jsonvalue::TrimmedStringValue(value); !text.empty()) return text;
  return "0";
}

std::vector<std::string> NumericAttachmentValues(const protocol::AttachmentMessage& attachment,
                                                 std::span<const std::string_view> keys) {
  return numericTextsOfKeys(attachment, keys, true);
}

std::vector<std::string> NumericAttachmentTexts(const protocol::AttachmentMessage& attachment,
                                                std::span<const std::string_view> keys) {
  return numericTextsOfKeys(attachment, keys, false);
}

std::string formatInt(int64_t value) {
  // The unsigned magnitude: the absolute value of the smallest integer does
  // not fit its own type.
  const uint64_t magnitude =
      value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = platform::FormatUint(magnitude);
  std::string out;
  if (value < 0) out.push_back('-');
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

std::string formatFileSize(int64_t bytes) {
  if (bytes < 1024) return platform::FormatInt(bytes) + " B";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (size >= 1024 && unit + 1 < std::size(kUnits)) {
    size /= 1024;
    ++unit;
  }
  // The precision is chosen before rounding: 10239 bytes are "10.0 KB".
  std::string out = platform::FormatFloat(size, 'f', size >= 10 ? 0 : 1);
  out.push_back(' ');
  out += kUnits[unit];
  return out;
}

std::string renderMessageContent(const jsonvalue::Value& value) {
  if (std::string text = jsonvalue::TrimmedStringValue(value); !text.empty()) return text;
  std::string out;
  for (const auto& item : jsonvalue::SliceValue(value)) {
    if (!item.IsObject()) continue;
    std::string text = jsonvalue::TrimmedStringValue(item.Get("text"));
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

}  // namespace quarn::query
