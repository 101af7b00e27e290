#pragma once

#include <string_view>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

// A string value for a text that recurs in many trees for the life of the
// process (a session's id, a model's name): the text is kept once for the
// process instead of once per tree. Past a few such texts, or once the
// process's room for kept texts is full, it is an ordinary string value.
Value RecurringString(std::string_view s);

}  // namespace quarn::jsonvalue
