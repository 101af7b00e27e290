/*
 * Builds error values as immutable shared nodes and turns system error numbers into text. Each
 * node holds a message, its causes and possibly a typed detail, so wrapping and joining form a
 * tree that Is and findDetail walk depth first. The system error makers attach a PathError, which
 * ErrnoOf later finds through any number of wrappers.
 */
#include "platform/error/error.h"

#include <cerrno>
#include <cstring>

namespace quarn::platform {

// Allocates a node even for the empty error, since the other members dereference node_ unchecked.
// Two default-built errors have different nodes and so compare unequal.
Error::Error() : node_(std::make_shared<Node>()) {}

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}, nullptr, nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(message), {cause}, nullptr, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.message(), cause);
}

// The parts become the causes, in order: "a" and "b" give the message "a\nb". An empty list still
// yields an error, with an empty message and no causes.
Error Error::Join(const std::vector<Error>& errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), errors, nullptr, nullptr}));
}

// For a joined error this is only the first part. The pointer leads into the shared node, so it
// lasts as long as some Error still holds that node.
const Error* Error::cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }

bool Error::Is(const Error& target) const {
  // Compares nodes, not text: two errors built separately from the same message do not match,
  // while copies of one do.
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

const void* Error::findDetail(const std::type_info& type) const {
  // A node's own detail comes before those of its causes, so the outermost match wins. The type
  // must be exactly T, because the stored pointer is untyped and As casts it straight back; a base
  // class of the stored type is not found.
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

std::string ErrnoText(int errnum) {
  switch (errnum) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EPERM: return "operation not permitted";
    case EINVAL: return "invalid argument";
    case ENOSPC: return "no space left on device";
    case ELOOP: return "too many levels of symbolic links";
    case ENAMETOOLONG: return "file name too long";
    case EXDEV: return "invalid cross-device link";
    case EBADF: return "bad file descriptor";
    case EAGAIN: return "resource temporarily unavailable";
    case EINTR: return "interrupted system call";
    case EPIPE: return "broken pipe";
    default: break;
  }
  // The C library's locale-independent text, with the first letter lowered
  // unless it starts an acronym ("RPC ...").
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  // Looks at two letters: "Connection refused" has a lower-case second letter and becomes
  // "connection refused", while "RPC" stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error MakePathError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::WithDetail(std::move(message),
                           PathError{std::string(op), std::string(path), errnum});
}

Error MakeSysError(std::string_view op, int errnum) {
  std::string message(op);
  message.append(": ").append(ErrnoText(errnum));
  // Stores an empty path but still uses PathError, so ErrnoOf needs to look for just one detail
  // type.
  return Error::WithDetail(std::move(message), PathError{std::string(op), "", errnum});
}

int ErrnoOf(const Error& err) {
  const PathError* detail = err.As<PathError>();
  return detail != nullptr ? detail->errnum : 0;
}

}  // namespace quarn::platform
