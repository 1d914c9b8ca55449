#pragma once
// Failures as values: a chain of messages, outermost context first, down to the
// system's or a library's own text.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quillbrook::support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The text the operating system gives for an error code, with no context.
  static Error system(std::error_code code);
  static Error from_errno(int errno_value);

  // A new chain with `outer` in front of this one.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  const std::vector<std::string>& messages() const { return chain_; }
  // The first message of the chain (empty for an empty error).
  const std::string& outermost() const;
  // Every message joined by ": ", outermost first.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps the error of a failed result in one more context message.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

// A broken invariant (a poisoned lock): on the main thread it ends the process with
// exit code 101; inside a task it ends that task. Thrown, never returned.
class FatalError {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Writes the message to standard error and exits with code 101.
[[noreturn]] void die(std::string_view message);

}  // namespace quillbrook::support
