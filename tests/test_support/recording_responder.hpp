#pragma once
// A responder that keeps the one answer of a command call, for tests that call the
// command handler directly.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace quillbrook::testing {

struct Answer {
  bool ok = false;
  // The JSON text of a success, or the rejection text.
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
  friend void PrintTo(const Answer& a, std::ostream* out) {
    *out << (a.ok ? "ok " : "err ") << a.text;
  }
};

class RecordingResponder : public shell::Responder {
 public:
  void resolve(std::string json_text) override { record({true, std::move(json_text)}); }
  void reject(std::string message) override { record({false, std::move(message)}); }

  // The answer, waiting up to `timeout` for a task to give it.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
    return answer_;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void record(Answer answer) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!answer_) answer_ = std::move(answer);
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

}  // namespace quillbrook::testing
