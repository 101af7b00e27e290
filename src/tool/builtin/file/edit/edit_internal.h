#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "tool/read_state.h"

namespace quarn::fileedit {

struct StringReplacement {
  std::string_view From;
  std::string_view To;
};

// The first occurrence of |needle| in |text| at or after |from|, or npos; as
// string_view::find, with the library's fast substring search over long texts.
size_t findInText(std::string_view text, std::string_view needle, size_t from = 0);
// Non-overlapping occurrences of |needle| (not empty) in |text|; none may
// start before |from|, where the count starts.
int64_t countOccurrences(std::string_view text, std::string_view needle, size_t from = 0);
// The text as |content| spells it; |at|, when given, receives where it first
// occurs (npos when it does not).
std::string findActualString(std::string_view content, std::string_view search, size_t* at = nullptr);
std::string normalizeQuotes(std::string_view text);
std::string preserveQuoteStyle(std::string_view old, std::string_view actual, std::string_view replacement);
std::pair<std::string, std::vector<StringReplacement>> desanitizeMatchString(std::string_view text);
// Every pair applied in order, each to every occurrence.
std::string applyStringReplacements(std::string_view text, const std::vector<StringReplacement>& pairs);
// |content| (a string value) with |old| replaced by |replacement| at its
// first occurrence or at every one, as the pieces of |content| around them;
// a deleted line takes its line break with it. |from|: no occurrence of
// |old| starts before it, so the search starts there.
tool::SharedText applyEditToText(const jsonvalue::Value& content, std::string_view old, std::string_view replacement,
                                 bool replaceAll, size_t from = 0);
std::string formatFileSize(int64_t bytes);
bool isQuarnSettingsPath(std::string_view path);
// A settings file that held valid JSON must hold it after the edit; other
// files pass without their new text being joined.
platform::Result<void> validateSettingsFileJSONEdit(std::string_view path, std::string_view oldContent,
                                                    const tool::SharedText& newContent);

}  // namespace quarn::fileedit
