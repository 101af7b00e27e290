#pragma once

// Conversations that change between requests, made from a known one: the
// tables of the request memo tests.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn::loop {

// |items| with |item| at |at|.
template <class T>
std::vector<T> ReplacedAt(std::vector<T> items, size_t at, std::type_identity_t<T> item) {
  items[at] = std::move(item);
  return items;
}

// |items| with |more| after them.
template <class T>
std::vector<T> Appended(std::vector<T> items, const std::type_identity_t<std::vector<T>>& more) {
  items.insert(items.end(), more.begin(), more.end());
  return items;
}

}  // namespace quarn::loop
