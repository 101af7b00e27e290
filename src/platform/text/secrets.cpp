#include "platform/text/secrets.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text/text.h"

namespace quarn::platform {
namespace {

// Longest first, so that a value holding another one goes whole. Readers
// take the current list without holding the lock while they replace.
struct SecretList {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> values = std::make_shared<const std::vector<std::string>>();
};

SecretList& secretList() {
  static SecretList* list = new SecretList();  // used until the process ends
  return *list;
}

void remember(std::string_view value) {
  if (value.size() < kMinRedactedSecret) return;
  SecretList& list = secretList();
  std::lock_guard lock(list.mu);
  if (std::find(list.values->begin(), list.values->end(), value) != list.values->end()) return;
  auto next = std::make_shared<std::vector<std::string>>(*list.values);
  next->emplace_back(value);
  std::stable_sort(next->begin(), next->end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  list.values = std::move(next);
}

}  // namespace

void RememberSecret(std::string_view value) {
  const std::string_view trimmed = TrimSpaceView(value);
  remember(trimmed);
  // "<scheme> <credentials>": the credentials may be quoted alone.
  if (const std::size_t space = trimmed.find(' '); space != std::string_view::npos) {
    remember(TrimSpaceView(trimmed.substr(space + 1)));
  }
}

std::string RedactSecrets(std::string_view text) {
  std::shared_ptr<const std::vector<std::string>> values;
  {
    SecretList& list = secretList();
    std::lock_guard lock(list.mu);
    values = list.values;
  }
  std::string out(text);
  for (const std::string& value : *values) {
    std::size_t at = out.find(value);
    while (at != std::string::npos) {
      out.replace(at, value.size(), kRedactedSecret);
      at = out.find(value, at + kRedactedSecret.size());
    }
  }
  return out;
}

}  // namespace quarn::platform
