#pragma once

// What the normalising steps on outbound messages hand back: the value a
// step made together with what it found on the way, each half by its name.

#include "protocol/jsonvalue/value.h"

namespace quarn::loop {

// The value a step made of its input and whether it differs from the input.
template <typename T>
struct Revised {
  T Value;
  bool Changed = false;
};

// A value read as a list of items (empty when it is none) and whether it
// read as one.
struct ListRead {
  jsonvalue::List Items;
  bool IsList = false;
};

}  // namespace quarn::loop
