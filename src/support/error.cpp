/*
 * Builds error chains from system codes and caught exceptions, joins them into one text, and ends
 * the process on fatal failures.
 */
#include "support/error.hpp"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace quillbrook::support {

Error Error::system(std::error_code code) { return Error(code.message()); }

Error Error::from_errno(int errno_value) {
  return system(std::error_code(errno_value, std::generic_category()));
}

// Copies the error and prepends through the rvalue overload, leaving this one unchanged.
Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

const std::string& Error::outermost() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

// Example: ["Could not read settings", "Permission denied"] gives "Could not read settings:
// Permission denied".
std::string Error::to_string() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

// Rethrows the exception currently being handled. Both system_error kinds derive from
// std::exception, so they must be caught before the general case to keep just the code's text.
Error current_exception_error() {
  try {
    throw;
  } catch (const std::system_error& error) {
    return Error(error.code().message());
  } catch (const boost::system::system_error& error) {
    return Error(error.code().message());
  } catch (const FatalError& error) {
    return Error(error.message());
  } catch (const std::bad_alloc&) {
    // The system's words, not the type's name "std::bad_alloc".
    return Error::from_errno(ENOMEM);
  } catch (const std::exception& error) {
    return Error(error.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

void die(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, which is why stderr is flushed first.
  std::_Exit(kFatalExitCode);
}

}  // namespace quillbrook::support
