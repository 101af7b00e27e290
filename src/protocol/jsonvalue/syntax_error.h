#pragma once

// A decode error told the way a person mending the text needs it.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::jsonvalue {

// A decode error of |text| as "line L, column C: " (both from 1; a column
// counts characters) and the message without its byte offset; the message
// as it is for an error without a SyntaxError detail.
std::string DescribeSyntaxError(std::string_view text, const platform::Error& error);

}  // namespace quarn::jsonvalue
