#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/askuserquestion/questions.h"

namespace quarn::askuserquestion {

// The check of an option preview when the preview format is "html": the
// message of the first rule it breaks, none when it is an HTML fragment.
std::optional<std::string> validateHTMLPreview(std::string_view preview);

}  // namespace quarn::askuserquestion
