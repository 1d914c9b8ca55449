#pragma once
// Failures as values: a chain of messages, outermost context first, down to the
// system's or a library's own text.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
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

// The exit code of a process ended by a broken invariant or a failed start.
inline constexpr int kFatalExitCode = 101;

// A broken invariant (a poisoned lock): on the main thread it ends the process with
// kFatalExitCode; inside a task it ends that task. Thrown, never returned.
class FatalError {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The exception being handled as an error: a system error's text (the standard
// library's or Boost's, which libtorrent throws and which is no std::system_error),
// a FatalError's message, the system's text of ENOMEM for a failed allocation, or
// what() of any other exception. Call it only inside a
// catch block; it is the one place where a thrown failure becomes a chain.
Error current_exception_error();

template <class T>
struct ResultOf {
  using type = Result<T>;
};
template <class T>
struct ResultOf<Result<T>> {
  using type = Result<T>;
};

// Runs `call` and answers what it answers (a value, nothing, or a Result) as a
// Result, with anything it throws turned into the error. A broken invariant
// (FatalError) is not a failure of the call and goes on up.
template <class F>
typename ResultOf<std::invoke_result_t<F>>::type catching(F&& call) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const FatalError&) {
    throw;
  } catch (...) {
    return std::unexpected(current_exception_error());
  }
}

// Writes the message to standard error and exits with kFatalExitCode.
[[noreturn]] void die(std::string_view message);

}  // namespace quillbrook::support
