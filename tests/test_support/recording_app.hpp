/*
 * Stands in for the shell's App in unit tests. Page events, window calls, notifications and
 * deep-link arguments are appended to lists under one mutex, so calls from any thread are kept in
 * order. The test reads copies of those lists or empties most of them with clear(). The window,
 * data folder and launch URLs that the code under test sees are set beforehand through the
 * setters.
 */
#pragma once
// A shell double for unit tests: records what the program asks of the shell (events
// to the page, window calls, notifications) instead of showing anything. The shell's
// own listener registry and state registry are the real ones.

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::testing {

struct RecordedEvent {
  std::string name;
  std::string payload_json;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
  // Lets GoogleTest print a mismatched event as {name payload} in a failed expectation.
  friend void PrintTo(const RecordedEvent& e, std::ostream* out) {
    *out << "{" << e.name << " " << e.payload_json << "}";
  }
};

struct RecordedNotification {
  std::string title;
  std::string body;
  friend bool operator==(const RecordedNotification&, const RecordedNotification&) = default;
  friend void PrintTo(const RecordedNotification& n, std::ostream* out) {
    *out << "{" << n.title << " | " << n.body << "}";
  }
};

class RecordingApp : public shell::App {
 public:
  class RecordingWindow : public shell::Window {
   public:
    // Holds a reference, so a window must not outlive the app that made it.
    explicit RecordingWindow(RecordingApp& app) : app_(app) {}
    std::string label() const override { return "main"; }
    support::Result<void> show() override { return app_.record_window("show"); }
    support::Result<void> unminimize() override { return app_.record_window("unminimize"); }
    support::Result<void> set_focus() override { return app_.record_window("set_focus"); }

   private:
    RecordingApp& app_;
  };

  // Each call makes a new window object; with set_window(false), or any label other than "main",
  // the answer is null.
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    if (label != "main" || !has_window_) return nullptr;
    return std::make_shared<RecordingWindow>(*this);
  }
  support::Result<void> notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, body});
    return {};
  }
  support::Result<std::filesystem::path> app_data_folder() override { return data_folder_; }
  // Returns the set value as is: nullopt and an empty list are different answers.
  support::Result<std::optional<std::vector<std::string>>> deep_link_current() override {
    return launch_urls_;
  }
  void deep_link_handle_arguments(const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex_);
    deep_link_arguments_.push_back(arguments);
  }

  // Unlike the recorders these take no lock, so they are set while no other thread calls into the
  // app.
  void set_window(bool present) { has_window_ = present; }
  void set_data_folder(std::filesystem::path folder) { data_folder_ = std::move(folder); }
  void set_launch_urls(std::optional<std::vector<std::string>> urls) {
    launch_urls_ = std::move(urls);
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> matching;
    for (const auto& event : events_) {
      if (event.name == name) matching.push_back(event);
    }
    return matching;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  std::vector<RecordedNotification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<std::vector<std::string>> deep_link_arguments() const {
    std::lock_guard lock(mutex_);
    return deep_link_arguments_;
  }
  // Deep-link arguments are kept; only events, window calls and notifications are emptied.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    window_calls_.clear();
    notifications_.clear();
  }

 protected:
  // Overrides App's hook for events to the page; each one is kept as name and payload JSON in the
  // order it arrives.
  support::Result<void> emit_to_page(std::string_view event,
                                     const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload_json});
    return {};
  }

 private:
  support::Result<void> record_window(std::string call) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(std::move(call));
    return {};
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  bool has_window_ = true;
  std::filesystem::path data_folder_;
  std::optional<std::vector<std::string>> launch_urls_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> window_calls_;
  std::vector<RecordedNotification> notifications_;
  std::vector<std::vector<std::string>> deep_link_arguments_;
};

}  // namespace quillbrook::testing
