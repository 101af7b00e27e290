#pragma once

// Room for a list kept as long as a conversation, one entry per message:
// it grows an eighth at a time, since doubling would leave up to a
// conversation's worth of entries unused for as long as the session lives.

#include <cstddef>

namespace quarn::platform {

// Room for at least |n| entries (a few more, so that a short list is not
// moved at every entry).
template <class V>
void ReserveKept(V& entries, size_t n) {
  if (entries.capacity() < n) entries.reserve(n + n / 8 + 4);
}

template <class V>
void ResizeKept(V& entries, size_t n) {
  ReserveKept(entries, n);
  entries.resize(n);
}

}  // namespace quarn::platform
