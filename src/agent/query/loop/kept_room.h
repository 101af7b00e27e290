#pragma once

// Room for a list kept from one request to the next, one entry per message
// of the conversation: it grows an eighth at a time, since doubling would
// leave up to a conversation's worth of entries unused for as long as the
// session lives.

#include <cstddef>

namespace quarn::loop {

template <class V>
void ReserveKept(V& entries, size_t n) {
  if (entries.capacity() < n) entries.reserve(n + n / 8);
}

template <class V>
void ResizeKept(V& entries, size_t n) {
  ReserveKept(entries, n);
  entries.resize(n);
}

}  // namespace quarn::loop
