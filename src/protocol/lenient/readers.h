#pragma once

// Lenient readers that several layers share. Each name says whose rule it
// follows, since the rules differ on purpose: pick the reader of the input
// being read, never the one whose name merely fits.

#include <initializer_list>
#include <optional>
#include <string>

#include "protocol/jsonvalue/tree.h"

namespace quarn::lenient {

// Tool inputs and hook replies: string itself; exact number or a record with a
// text form: that text; any other present value: its default text rendering;
// "" for absent.
std::string ToolInputText(const jsonvalue::Value& v);

// Tool inputs and hook replies: boolean itself; string: trimmed text equal to
// "true" ignoring case; 64-bit signed native integer or native float: non-zero
// (NaN counts as non-zero); false otherwise.
bool ToolInputBool(const jsonvalue::Value& v);

// Wire messages, settings, hook inputs and provider payloads: boolean itself;
// string: trimmed text equal to "1", "on", "yes" or "true" ignoring case;
// false otherwise, numbers included.
bool MessageBool(const jsonvalue::Value& v);

// Flags of host control requests: the first value that is a boolean or a
// string decides (absent and other kinds are skipped): a boolean itself, a
// string trimmed text equal to "true" ignoring case or "1"; nullopt when none
// decides.
std::optional<bool> HostFlag(std::initializer_list<const jsonvalue::Value*> values);

}  // namespace quarn::lenient
