#include "platform/error/error.h"

namespace quarn::platform {

Error::Error() : node_(std::make_shared<Node>()) {}

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}, nullptr, nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(message), {cause}, nullptr, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.message(), cause);
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), errors, nullptr, nullptr}));
}

const Error* Error::cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

const void* Error::findDetail(const std::type_info& type) const {
  if (node_->detailType != nullptr && *node_->detailType == type) return node_->detail.get();
  for (const Error& c : node_->causes) {
    if (const void* d = c.findDetail(type)) return d;
  }
  return nullptr;
}

// Lives for the whole process so that identity checks keep working in
// destructors run at exit.
const Error& EndOfInput() {
  static const auto* err = new Error("EOF");
  return *err;
}

}  // namespace quarn::platform
