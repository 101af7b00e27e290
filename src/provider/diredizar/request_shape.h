#pragma once

// Small summaries of a sent request body for diagnostics: roles, block types
// and marker positions of the messages, sizes and markers of the system
// blocks, names, sizes and hashes of the tools; and the beta header value.

#include <span>
#include <string>

#include "protocol/jsonvalue/value.h"

namespace quarn::diredizar {

// One shape per message; null when |messages| is not a list.
jsonvalue::Value requestShape(const jsonvalue::Value& messages);
jsonvalue::List contentShape(const jsonvalue::Value& content);
jsonvalue::List systemShape(const jsonvalue::Value& system);
jsonvalue::Object toolsShape(const jsonvalue::Value& tools);
// Every entry split at ",", pieces trimmed, blanks and repeats dropped,
// joined with ",".
std::string joinHeaderValues(std::span<const std::string> values);

}  // namespace quarn::diredizar
