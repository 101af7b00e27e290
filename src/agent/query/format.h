#pragma once

// Small text helpers shared by the attachment renderers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::query {

// The non-empty trimmed string forms of a list's items, in order; a value
// that is not a list (or an empty list) gives its own trimmed form as a list
// of one, or none.
std::vector<std::string> StringSliceFromAny(const jsonvalue::Value& value);

// numericAttachmentText of each key of |attachment|'s additional keys, grouped.
std::vector<std::string> NumericAttachmentValues(const protocol::AttachmentMessage& attachment,
                                                 std::span<const std::string_view> keys);
// The same without grouping.
std::vector<std::string> NumericAttachmentTexts(const protocol::AttachmentMessage& attachment,
                                                std::span<const std::string_view> keys);

// Decimal with "," between groups of three digits: 12,345 and -1,000.
std::string formatInt(int64_t value);

// "%d B" below 1024, else KB, MB, GB or TB: "%.0f %s" from 10 on, "%.1f %s"
// below (1.5 KB, 10 KB, 1024 KB).
std::string formatFileSize(int64_t bytes);

}  // namespace quarn::query
