#pragma once
// The shell's test backend: the shell interface of the desktop program, served to an
// ordinary browser. The embedded page is served on 127.0.0.1 under the program's
// content-security policy (plus this bridge's own WebSocket origin), with the same
// page-side bridge script and the same native bridge (permission gate, shell
// commands, program commands) as the desktop backend; only the transport differs: a
// WebSocket carrying command calls, answers and events. What a test machine lacks
// (a person picking a file, a notification daemon, a window to raise) is answered or
// recorded through a small HTTP control interface for tests on the same port:
//
//   POST /__qb/control/dialog         body: the JSON answer of the next file dialog
//   GET  /__qb/control/notifications  [{"title":…,"body":…}, …]
//   GET  /__qb/control/window         ["show", "unminimize", "set_focus", …]
//   GET  /__qb/control/shell-calls    [{"cmd":…,"args":…}, …]: dialogs, reveals, window
//
// Built only with the tests, never installed.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace quillbrook::shell::test_backend {

class BridgeSession;

struct Options {
  AppContext context;
  CommandHandler handler;
  // The process's arguments, program path first, for the deep-link feature.
  std::vector<std::string> arguments;
};

class TestBackend final : public App {
 public:
  // Listens on 127.0.0.1 at a port the system picks. Nothing is served until run().
  static Result<std::shared_ptr<TestBackend>> create(Options options);
  ~TestBackend() override;

  std::uint16_t port() const { return port_; }
  // The page's address, for the browser.
  std::string page_url() const;
  // The origin the page is served from; the bridge accepts no other.
  std::string origin() const;

  // Serves on the calling thread (the backend's main thread) until stop().
  void run();
  // From any thread.
  void stop();
  // Runs `work` on the main thread.
  void post(std::function<void()> work);
  // Serves later launches' hand-overs, called once the setup has run: each is read on
  // the main thread, handed to `callback` off it (in the order they came) and then
  // acknowledged, so the sender's wait ends after the callback returned.
  void receive_second_instances(std::unique_ptr<InstanceReceiver> receiver,
                                SecondInstanceCallback callback);

  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<std::filesystem::path> app_data_folder() override;
  Result<std::optional<std::vector<std::string>>> deep_link_current() override;
  void deep_link_handle_arguments(const std::vector<std::string>& arguments) override;

  // For the connections, on the main thread: each page connection gets a native
  // bridge of its own (a new document has no listeners).
  std::unique_ptr<PageBridge> make_page_bridge();
  void session_opened(const std::shared_ptr<BridgeSession>& session);
  void session_closed(BridgeSession* session);
  struct HttpAnswer {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  HttpAnswer handle_http(const std::string& method, const std::string& target,
                         const std::string& body);

 protected:
  Result<void> emit_to_page(std::string_view event, const std::string& payload_json) override;

 private:
  explicit TestBackend(Options options);
  PageServices page_services();
  bool window_command(std::string_view command, const Json& args,
                      const std::shared_ptr<Responder>& responder);
  void record_shell_call(std::string cmd, Json args);
  std::string bridge_script() const;
  std::string policy() const;

  Options options_;
  std::vector<std::string> deep_link_schemes_;
  std::optional<AutostartEntry> autostart_;
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint16_t port_ = 0;

  // Main thread only.
  std::vector<std::weak_ptr<BridgeSession>> sessions_;
  bool fullscreen_ = false;
  bool maximized_ = false;

  mutable std::mutex mutex_;  // guards what tests and any thread may touch below
  std::deque<Json> dialog_answers_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> window_calls_;
  std::vector<Json> shell_calls_;
  std::optional<std::vector<std::string>> deep_link_current_;
};

}  // namespace quillbrook::shell::test_backend
