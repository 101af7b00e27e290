#pragma once

// Lenient readers that several layers share. Each name says whose rule it
// follows, since the rules differ on purpose: pick the reader of the input
// being read, never the one whose name merely fits.

#include <string>

#include "protocol/jsonvalue/value.h"

namespace quarn::lenient {

// Tool inputs and hook replies: string itself; exact number or a record with a
// text form: that text; any other present value: its default text rendering;
// "" for absent.
std::string ToolInputText(const jsonvalue::Value& v);

// Tool inputs and hook replies: boolean itself; string: trimmed text equal to
// "true" ignoring case; 64-bit signed native integer or native float: non-zero
// (NaN counts as non-zero); false otherwise.
bool ToolInputBool(const jsonvalue::Value& v);

}  // namespace quarn::lenient
