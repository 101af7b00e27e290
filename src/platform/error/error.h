#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quarn::platform {

// An error value: a message plus an optional chain of causes. Copies share
// one immutable node, so identity (for sentinel errors) survives copying.
class Error {
 public:
  Error();  // an error with an empty message; prefer the other constructors
  explicit Error(std::string message);
  // A new message that wraps |cause|; Is/As see through to the cause.
  Error(std::string message, const Error& cause);

  // prefix + cause.message(), e.g. Wrap("client: operation aborted: ", err).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Messages joined by "\n"; every part stays visible to Is/As.
  static Error Join(const std::vector<Error>& errors);

  // An error carrying a typed detail that As<T>() finds through wrapping.
  template <class T>
  static Error WithDetail(std::string message, T detail, std::vector<Error> causes = {}) {
    return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes),
                                                   std::make_shared<const T>(std::move(detail)),
                                                   &typeid(T)}));
  }

  const std::string& message() const { return node_->message; }
  // The first wrapped cause, or nullptr.
  const Error* cause() const;

  // True when |target| is this error or any error in its cause chain (identity).
  bool Is(const Error& target) const;

  // The first typed detail of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(findDetail(typeid(T)));
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* findDetail(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

// A value or an Error. Marked [[nodiscard]]: a dropped result is a compile
// error in the warning-as-error build; a caller that means to drop one says
// so with IgnoreResult.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The monadic members (and_then, transform, ...) return the plain type;
  // this takes their results back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
      : Base(std::move(other)) {}
};

// Drops a result whose failure changes nothing for the caller. The name at
// the call site is the statement that the drop is deliberate.
template <class T>
void IgnoreResult(const std::expected<T, Error>&) {}

// Shorthand for returning an error from a function yielding Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& error) {
  return std::unexpected<Error>(error);
}

// The end of input ("EOF"): a reader that meets it has finished, not
// failed. A stream callback returns it to stop a stream with success.
const Error& EndOfInput();

// --- System errors -----------------------------------------------------------

// The lower-case wording of a system error ("no such file or directory",
// "permission denied", "file exists"); "errno N" for an unknown number.
// Independent of the locale. The one text for every failed system call.
std::string ErrnoText(int errnum);

// Detail of a failed system call: which operation failed on which path (empty
// when none), and why.
struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// "<op> <path>: <ErrnoText(errnum)>", carrying a PathError detail.
Error MakePathError(std::string_view op, std::string_view path, int errnum);
// "<op>: <ErrnoText(errnum)>" for a call on no path (a descriptor, a pipe).
Error MakeSysError(std::string_view op, int errnum);
// The errno behind |err| (through wrapping), or 0 when it has none.
int ErrnoOf(const Error& err);

}  // namespace quarn::platform
