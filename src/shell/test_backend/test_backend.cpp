/*
 * Serves the program's page to an ordinary browser on a loopback port and stands in for the
 * desktop window, so tests can drive the program and inspect it. Plain HTTP requests go to
 * handle_http, which answers control queries from recorded calls or serves assets with the bridge
 * origin added to their policy and the bridge script injected. A WebSocket upgrade on the bridge
 * path from the backend's own origin becomes a BridgeSession: read_loop unwraps each envelope for
 * its PageBridge, and answers return through BridgeResponder, posted to the loop and written in
 * order by write_loop. Second-instance hand-overs are read on strands of their own and passed to a
 * HandoverDispatcher. Recorded calls, dialog answers and deep links are shared across threads
 * under mutex_, while sessions_ is touched only from work on loop_.
 */
#include "shell/test_backend/test_backend.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>

#include "shell/autostart.hpp"
#include "shell/deep_link.hpp"
#include "shell/handover_dispatcher.hpp"
#include "support/json_reader.hpp"
#include "support/paths.hpp"

namespace quillbrook::shell::test_backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using support::Task;

// The only upgrade target serve_connection accepts, and the URL the transport script opens.
constexpr std::string_view kBridgePath = "/__qb/bridge";
// handle_http serves bridge_script() here, and inject_bridge_script points each page's script tag
// at it.
constexpr std::string_view kBridgeScriptPath = "/__qb/bridge.js";

// Defines the transport that page_ipc.js takes over: each message travels in an
// envelope with a reply number; answers and events come back on the same socket. An
// answer is {"reply":N,"answer":…}; an event is its header line and then its payload
// text, which the page's script parses itself, as on the desktop.
constexpr std::string_view kTransportScript = R"JS((function () {
  "use strict";
  const socket = new WebSocket("ws://" + location.host + "/__qb/bridge");
  const pending = new Map();
  const outbox = [];
  let nextId = 1;
  socket.addEventListener("open", () => {
    for (const text of outbox.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (event) => {
    const text = event.data;
    if (text.startsWith('{"reply":')) {
      const message = JSON.parse(text);
      const resolve = pending.get(message.reply);
      pending.delete(message.reply);
      if (resolve) resolve(message.answer);
      return;
    }
    const cut = text.indexOf("\n");
    if (cut > 0) window.__QUILLBROOK_IPC__.__deliver(text.slice(0, cut), text.slice(cut + 1));
  });
  socket.addEventListener("close", () => {
    for (const resolve of pending.values()) resolve({ err: "bridge closed" });
    pending.clear();
  });
  globalThis.__QUILLBROOK_TRANSPORT__ = {
    send(text) {
      const id = nextId++;
      const envelope = '{"id":' + id + ',"message":' + text + "}";
      return new Promise((resolve) => {
        pending.set(id, resolve);
        if (socket.readyState === WebSocket.OPEN) socket.send(envelope);
        else outbox.push(envelope);
      });
    },
  };
})();
)JS";

// ---- The bridge's WebSocket session ---------------------------------------------

class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  // Each page connection gets its own PageBridge from make_page_bridge, so per-page state such as
  // event headers stays with its session.
  BridgeSession(websocket::stream<beast::tcp_stream> socket, TestBackend& backend)
      : socket_(std::move(socket)), backend_(backend), bridge_(backend.make_page_bridge()) {}

  websocket::stream<beast::tcp_stream>& socket() { return socket_; }
  const PageBridge& bridge() const { return *bridge_; }

  // Main thread only; writes go out one at a time in order.
  void send(std::string text) {
    // Once a write has failed, or read_loop has ended, closed_ stays true and every later text is
    // dropped.
    if (closed_) return;
    outbox_.push_back(std::move(text));
    // A WebSocket stream allows one outstanding write; a running write_loop drains outbox_ until
    // it is empty, so it also picks up this text.
    if (writing_) return;
    writing_ = true;
    // The loop holds a shared_ptr to the session, so the session lives until its queued texts are
    // written.
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  Task<void> read_loop();

 private:
  static Task<void> write_loop(std::shared_ptr<BridgeSession> self) {
    try {
      while (!self->outbox_.empty()) {
        // The text moves into a local before it is popped, so the buffer stays valid across the
        // await; a send made during the await appends to outbox_ and is written by this same loop.
        const std::string text = std::move(self->outbox_.front());
        self->outbox_.pop_front();
        co_await self->socket_.async_write(asio::buffer(text), use_awaitable);
      }
    } catch (const std::exception&) {
      self->closed_ = true;
      self->outbox_.clear();
    }
    // writing_ is cleared only after the queue is empty or dropped, so the next send starts a
    // fresh loop.
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> socket_;
  TestBackend& backend_;
  std::unique_ptr<PageBridge> bridge_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

// Answers one call once, from any thread, on the session it came from.
class BridgeResponder final : public Responder {
 public:
  // Holds only a weak_ptr to the session, so a pending call does not keep a closed page's session
  // alive.
  BridgeResponder(TestBackend& backend, std::weak_ptr<BridgeSession> session,
                  std::uint64_t reply_id)
      : backend_(backend), session_(std::move(session)), reply_id_(reply_id) {}

  // The text is inserted unchanged and must already be JSON; resolve("null") for reply 7 sends
  // {"reply":7,"answer":{"ok":null}}.
  void resolve(std::string json_text) override { answer("{\"ok\":" + json_text + "}"); }
  void reject(std::string message) override {
    // The message is serialized as a JSON string with invalid UTF-8 replaced rather than thrown
    // on, so any text yields a well-formed frame.
    answer("{\"err\":" + Json(message).dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
  }

 private:
  void answer(std::string answer_json) {
    // The atomic exchange lets the first resolve or reject win, even across threads; every later
    // one is ignored.
    if (answered_.exchange(true)) return;
    std::string text =
        "{\"reply\":" + std::to_string(reply_id_) + ",\"answer\":" + answer_json + "}";
    // BridgeSession::send must run on the loop, so the text is posted there; if the page has gone,
    // the weak_ptr fails to lock and the answer is dropped.
    backend_.post([session = session_, text = std::move(text)]() mutable {
      if (auto alive = session.lock()) alive->send(std::move(text));
    });
  }

  TestBackend& backend_;
  std::weak_ptr<BridgeSession> session_;
  std::uint64_t reply_id_;
  std::atomic<bool> answered_{false};
};

// Reports itself as "main"; each call only hands its name to the recorder given at construction
// and always succeeds.
class TestWindow final : public Window {
 public:
  explicit TestWindow(std::function<void(std::string)> record) : record_(std::move(record)) {}
  std::string label() const override { return "main"; }
  Result<void> show() override { return record("show"); }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> set_focus() override { return record("set_focus"); }

 private:
  Result<void> record(std::string call) {
    record_(std::move(call));
    return {};
  }
  std::function<void(std::string)> record_;
};

// The buffer outlives each request so bytes read past one request remain for the next on a
// kept-alive connection.
Task<void> serve_connection(TestBackend* backend, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, use_awaitable);
      if (websocket::is_upgrade(request)) {
        // Only the page this backend serves may drive the program.
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view origin(request[http::field::origin].data(),
                                      request[http::field::origin].size());
        if (target != kBridgePath || origin != backend->origin()) {
          http::response<http::string_body> refused{http::status::forbidden, request.version()};
          refused.keep_alive(false);
          refused.prepare_payload();
          co_await http::async_write(stream, refused, use_awaitable);
          // A refused upgrade ends the connection after the 403.
          break;
        }
        auto session = std::make_shared<BridgeSession>(
            websocket::stream<beast::tcp_stream>(std::move(stream)), *backend);
        // An idle page is pinged rather than dropped.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.keep_alive_pings = true;
        session->socket().set_option(timeouts);
        // The request already read is handed to async_accept, so the handshake answers it without
        // reading again.
        co_await session->socket().async_accept(request, use_awaitable);
        // The session is registered only after the handshake, so emit_to_page never writes to a
        // socket that is not yet a WebSocket.
        backend->session_opened(session);
        co_await session->read_loop();
        // The stream now belongs to the session, so the coroutine returns here instead of reaching
        // the shutdown below.
        co_return;
      }
      const auto answer = backend->handle_http(std::string(request.method_string()),
                                               std::string(request.target()), request.body());
      http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                 request.version()};
      if (!answer.content_type.empty())
        response.set(http::field::content_type, answer.content_type);
      response.set(http::field::cache_control, "no-store");
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      // A HEAD request gets the same status and headers with an empty body.
      response.body() = request.method() == http::verb::head ? std::string() : answer.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, use_awaitable);
      if (!request.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // A connection that fails ends alone.
  }
  beast::error_code ignored;
  // Half-closes the sending side so the peer sees the end; errors here are ignored.
  if (stream.socket().is_open()) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Runs on loop_; each accepted socket is served by its own coroutine on the acceptor's executor.
Task<void> accept_loop(TestBackend* backend, tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code error;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, error));
    // stop() closes the acceptor, which ends the wait with operation_aborted and so ends this
    // loop; any other accept error only skips that connection.
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    asio::co_spawn(acceptor.get_executor(), serve_connection(backend, std::move(socket)),
                   asio::detached);
  }
}

// Runs on a strand of its own, which the deadline's handler shares.
Task<void> serve_handover(TestBackend* backend, std::unique_ptr<HandoverConnection> connection,
                          std::shared_ptr<HandoverDispatcher> handovers) {
  auto executor = co_await asio::this_coro::executor;
  // A duplicate descriptor is wrapped, so the asio object closes its own copy while the connection
  // keeps and closes the original; it is used only to wait for readability, and on_readable does
  // the reading.
  asio::posix::stream_descriptor readable(executor, ::dup(connection->fd()));
  // At the deadline the wait for bytes ends, and on_readable gives up on the connection.
  asio::steady_timer deadline(executor, connection->deadline());
  // The strand serializes this handler with the coroutine; an error here means the timer was
  // cancelled, and then the descriptor is left alone.
  deadline.async_wait([&readable](const beast::error_code& error) {
    if (!error) readable.cancel();
  });
  for (;;) {
    const auto progress = connection->on_readable();
    // Failed covers a broken message and a passed deadline, since the cancelled wait brings the
    // loop back here.
    if (progress == HandoverConnection::Progress::Failed) co_return;
    if (progress == HandoverConnection::Progress::Complete) break;
    beast::error_code ignored;
    co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(use_awaitable, ignored));
  }
  // Only a whole message reaches the dispatcher, which gets the connection with its fd for the
  // answer.
  handovers->received(backend->shared_from_this(), std::move(connection));
}

Task<void> receive_loop(TestBackend* backend, std::unique_ptr<InstanceReceiver> receiver,
                        std::shared_ptr<HandoverDispatcher> handovers) {
  auto executor = co_await asio::this_coro::executor;
  // Another duplicate descriptor, waited on for readability only; accept_connection does the
  // accepting on the original.
  asio::posix::stream_descriptor listening(executor, ::dup(receiver->listen_fd()));
  try {
    for (;;) {
      co_await listening.async_wait(asio::posix::descriptor_base::wait_read, use_awaitable);
      // accept_connection returns nullptr when nothing is waiting, so each wake-up drains every
      // queued connection; refused ones are closed inside it.
      while (auto connection = receiver->accept_connection()) {
        // A strand per hand-over keeps a slow sender from holding up the listener or other
        // senders.
        asio::co_spawn(asio::make_strand(executor),
                       serve_handover(backend, std::move(connection), handovers), asio::detached);
      }
    }
  } catch (const std::exception&) {
    // The loop is stopping.
  }
}

// Adds a source to the policy's "connect-src" (or a new one after 'self').
std::string with_connect_source(std::string_view csp, std::string_view source) {
  std::string out;
  bool added = false;
  std::size_t start = 0;
  // The <= visits the piece after the last ';' once more, and an empty policy once; each piece is
  // kept verbatim, spaces included, and rejoined with ';'.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string directive(csp.substr(start, end - start));
    const auto first = directive.find_first_not_of(' ');
    if (first != std::string::npos && directive.compare(first, 12, "connect-src ") == 0) {
      directive.append(" ").append(source);
      added = true;
    }
    if (!out.empty()) out.append(";");
    out.append(directive);
    start = end + 1;
  }
  if (!added) out.append(out.empty() ? "" : "; ").append("connect-src 'self' ").append(source);
  return out;
}

// The tag goes right after the first literal "<head>" (6 characters), ahead of the head's own
// scripts; a page without that exact text, such as "<HEAD>" or "<head lang=…>", gets the tag
// prepended instead.
std::string inject_bridge_script(std::string html) {
  const std::string tag = "<script src=\"" + std::string(kBridgeScriptPath) + "\"></script>";
  const auto head = html.find("<head>");
  if (head == std::string::npos) return tag + html;
  html.insert(head + 6, tag);
  return html;
}

}  // namespace

namespace {

struct Envelope {
  std::uint64_t id = 0;
  std::string message;
};

// The transport script writes {"id":N,"message":M} around the message text M. The
// frame is taken apart by its fixed form, so that a message that is not valid JSON
// (a lone surrogate escape, a number out of range, bytes that are not UTF-8) still
// reaches the native bridge under its id and is answered there, as on the desktop;
// any other text is read as a JSON envelope.
std::optional<Envelope> read_envelope(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::string_view kMessage = ",\"message\":";
  // For {"id":12,"message":{"cmd":"x"}}, from_chars reads 12, the ",\"message\":" prefix and the
  // final brace are cut, and {"cmd":"x"} is passed on untouched.
  if (text.starts_with(kHead) && text.ends_with('}')) {
    std::string_view rest = text.substr(kHead.size());
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // end past the head means at least one digit was read; a sign, a missing id or an id beyond 64
    // bits fails here and falls through to the JSON reading below.
    if (error == std::errc() && end != text.data() + kHead.size() && rest.starts_with(kMessage)) {
      rest.remove_prefix(kMessage.size());
      rest.remove_suffix(1);
      return Envelope{id, std::string(rest)};
    }
  }
  const auto envelope = support::json::parse_bounded(text);
  if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_number_unsigned() ||
      !envelope.contains("message")) {
    return std::nullopt;
  }
  // In this fallback the message is re-serialized from the parsed value rather than passed as
  // sent.
  return Envelope{envelope["id"].get<std::uint64_t>(), json_text(envelope["message"])};
}

}  // namespace

// Each message of the transport script is {"id": n, "message": {"cmd", "args", "bytes"}};
// the message goes to the native bridge, whose answer returns under the same id.
Task<void> BridgeSession::read_loop() {
  // self keeps the session alive while reading, since responders and sessions_ hold only weak
  // pointers.
  auto self = shared_from_this();
  try {
    for (;;) {
      // A fresh buffer per read, so each frame's text stands alone.
      beast::flat_buffer buffer;
      co_await socket_.async_read(buffer, use_awaitable);
      auto envelope = read_envelope(beast::buffers_to_string(buffer.data()));
      if (!envelope) continue;  // not a message of the transport script
      auto responder = std::make_shared<BridgeResponder>(backend_, self, envelope->id);
      // The origin was checked when the socket was accepted: this is our own page.
      bridge_->handle_message(backend_.shared_from_this(), envelope->message, Caller{"main", true},
                              responder);
    }
  } catch (const std::exception&) {
    // The page went away or sent something that is not a WebSocket frame.
  }
  // Marks the session closed before unregistering it, so queued answers and events for it are
  // dropped.
  closed_ = true;
  backend_.session_closed(this);
}

// ---- The backend --------------------------------------------------------------------

struct TestBackend::Acceptor {
  // Wraps the tcp::acceptor bound to loop_.
  explicit Acceptor(asio::io_context& loop) : acceptor(loop) {}
  tcp::acceptor acceptor;
};

TestBackend::TestBackend(Options options)
    : options_(std::move(options)),
      guard_(asio::make_work_guard(loop_)),
      acceptor_(std::make_unique<Acceptor>(loop_)) {
  deep_link_schemes_ = options_.context.config.deep_link_schemes();
  // Deep links in the launch arguments become the initial current list.
  deep_link_current_ = deep_link_urls_from_arguments(options_.arguments, deep_link_schemes_);
  // Start at login writes the real XDG autostart entry (under the test's own folders).
  auto file = autostart_file(options_.context.config.identifier);
  auto executable = current_executable();
  // Without both an autostart path and a known executable, autostart_ keeps its default value.
  if (file && executable) {
    autostart_ = AutostartEntry{*file, options_.context.config.product_name, *executable, {}};
  }
}

TestBackend::~TestBackend() {
  // The stop is only posted to the loop; the acceptor is then destroyed.
  stop();
  acceptor_.reset();
}

Result<std::shared_ptr<TestBackend>> TestBackend::create(Options options) {
  std::shared_ptr<TestBackend> backend(new TestBackend(std::move(options)));
  auto& acceptor = backend->acceptor_->acceptor;
  beast::error_code error;
  // Port 0 lets the system pick a free port on the loopback address.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Failure in open, bind or listen returns the error, and the half-built backend is discarded.
  if (error)
    return support::fail(support::Error::system(error).context("cannot listen on 127.0.0.1"));
  // origin(), the CSP's bridge source and the page URL all derive from this port.
  backend->port_ = acceptor.local_endpoint().port();
  // The accept loop is only queued here and starts when run() runs loop_.
  asio::co_spawn(backend->loop_, accept_loop(backend.get(), acceptor), asio::detached);
  return backend;
}

std::string TestBackend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string TestBackend::page_url() const { return origin() + "/"; }

// guard_ keeps run() from returning while idle, until stop() releases it.
void TestBackend::run() { loop_.run(); }

void TestBackend::stop() {
  // Everything is done on the loop: releasing the guard, closing the acceptor (which ends
  // accept_loop) and stopping run() even with coroutines still pending.
  asio::post(loop_, [this] {
    guard_.reset();
    beast::error_code ignored;
    acceptor_->acceptor.close(ignored);
    loop_.stop();
  });
}

void TestBackend::post(std::function<void()> work) { asio::post(loop_, std::move(work)); }

void TestBackend::receive_second_instances(std::unique_ptr<InstanceReceiver> receiver,
                                           SecondInstanceCallback callback) {
  // One dispatcher is shared by the receive loop and every hand-over it spawns.
  auto handovers = std::make_shared<HandoverDispatcher>(std::move(callback));
  handovers->open(shared_from_this());
  asio::co_spawn(loop_, receive_loop(this, std::move(receiver), std::move(handovers)),
                 asio::detached);
}

std::shared_ptr<Window> TestBackend::get_window(std::string_view label) {
  // Any label other than "main" yields nullptr; each call returns a new window whose calls land in
  // window_calls_ under mutex_.
  if (label != "main") return nullptr;
  return std::make_shared<TestWindow>([this](std::string call) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(std::move(call));
  });
}

Result<void> TestBackend::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  // Kept for tests to read at /__qb/control/notifications; nothing is shown.
  notifications_.emplace_back(title, body);
  return {};
}

Result<std::filesystem::path> TestBackend::app_data_folder() { return support::app_data_dir(); }

Result<std::optional<std::vector<std::string>>> TestBackend::deep_link_current() {
  std::lock_guard lock(mutex_);
  // Read under mutex_, since deep_link_handle_arguments replaces it.
  return deep_link_current_;
}

void TestBackend::deep_link_handle_arguments(const std::vector<std::string>& arguments) {
  auto urls = deep_link_urls_from_arguments(arguments, deep_link_schemes_);
  // Arguments without a deep link leave the current list unchanged and emit nothing.
  if (!urls) return;
  {
    std::lock_guard lock(mutex_);
    deep_link_current_ = urls;
  }
  (void)emit(kDeepLinkEvent, Json(*urls));
}

Result<void> TestBackend::emit_to_page(std::string_view event, const std::string& payload_json) {
  // The event name is copied, since the view may not outlive the posted work; sessions_ is then
  // read on the loop, and the call reports success before anything is sent.
  post([this, event = std::string(event), payload_json] {
    for (const auto& weak : sessions_) {
      auto session = weak.lock();
      if (!session) continue;
      // The header is compact JSON, so the first line break ends it.
      if (auto header = session->bridge().event_header(event)) {
        session->send(*header + "\n" + payload_json);
      }
    }
  });
  return {};
}

std::unique_ptr<PageBridge> TestBackend::make_page_bridge() {
  return std::make_unique<PageBridge>(options_.context, options_.handler, page_services());
}

void TestBackend::session_opened(const std::shared_ptr<BridgeSession>& session) {
  // Stored as a weak pointer, so the list does not keep a session alive.
  sessions_.push_back(session);
}

void TestBackend::session_closed(BridgeSession* session) {
  // Also sweeps out every expired entry, not only the closing session.
  std::erase_if(sessions_, [session](const std::weak_ptr<BridgeSession>& weak) {
    auto alive = weak.lock();
    return !alive || alive.get() == session;
  });
}

void TestBackend::record_shell_call(std::string cmd, Json args) {
  std::lock_guard lock(mutex_);
  // Read by tests at /__qb/control/shell-calls.
  shell_calls_.push_back(Json{{"cmd", std::move(cmd)}, {"args", std::move(args)}});
}

PageServices TestBackend::page_services() {
  PageServices services;
  // A file dialog takes the answer a test queued; without one the user cancelled.
  services.dialog = [this](bool save, const Json& options, std::shared_ptr<Responder> responder) {
    record_shell_call(save ? "plugin:dialog|save" : "plugin:dialog|open", options);
    Json answer;
    {
      std::lock_guard lock(mutex_);
      // Answers queued by POST /__qb/control/dialog are used first in, first out; with none queued
      // the default Json is null, so the page sees "null" as a cancel.
      if (!dialog_answers_.empty()) {
        answer = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
      }
    }
    responder->resolve(json_text(answer));
  };
  services.reveal = [this](std::vector<std::string> paths, std::shared_ptr<Responder> responder) {
    record_shell_call("plugin:opener|reveal_item_in_dir", Json{{"paths", paths}});
    responder->resolve("null");
  };
  services.window = [this](std::string_view command, const Json& args,
                           const std::shared_ptr<Responder>& responder) {
    // Returns whether window_command handled the command.
    return window_command(command, args, responder);
  };
  services.notification = true;
  services.opener = true;
  services.autostart = autostart_;
  return services;
}

// The browser tab stands in for the window: the commands are recorded and the
// window's states kept as flags.
bool TestBackend::window_command(std::string_view command, const Json& args,
                                 const std::shared_ptr<Responder>& responder) {
  // The command is recorded before any check, so rejected and unhandled commands appear in
  // shell-calls too.
  record_shell_call("plugin:" + std::string(command), args);
  if (command == "window|start_dragging") {
    responder->resolve("null");
  } else if (command == "window|toggle_maximize" || command == "window|internal_toggle_maximize") {
    maximized_ = !maximized_;
    responder->resolve("null");
  } else if (command == "window|set_fullscreen") {
    // A missing or non-boolean value, such as {"value":1}, is rejected and leaves the flag
    // unchanged.
    if (!args.contains("value") || !args["value"].is_boolean()) {
      responder->reject("invalid args for command set_fullscreen: expected value");
      return true;
    }
    fullscreen_ = args["value"].get<bool>();
    responder->resolve("null");
  } else if (command == "window|is_fullscreen") {
    responder->resolve(fullscreen_ ? "true" : "false");
  } else if (command == "window|is_maximized") {
    responder->resolve(maximized_ ? "true" : "false");
  } else if (command == "window|is_visible" || command == "window|is_decorated") {
    responder->resolve("true");
  } else {
    // Any other command reports false as not handled, with no answer sent.
    return false;
  }
  return true;
}

std::string TestBackend::policy() const {
  return with_connect_source(options_.context.config.csp,
                             "ws://127.0.0.1:" + std::to_string(port_));
}

std::string TestBackend::bridge_script() const {
  // The transport script comes first, so __QUILLBROOK_TRANSPORT__ is defined before the
  // page_ipc_script text that follows runs.
  return std::string(kTransportScript) + "\n" + std::string(page_ipc_script());
}

TestBackend::HttpAnswer TestBackend::handle_http(const std::string& method,
                                                 const std::string& target,
                                                 const std::string& body) {
  // The query string is cut off, so "/__qb/control/window?x=1" matches "/__qb/control/window".
  const std::string path = target.substr(0, target.find('?'));
  const auto json_answer = [](const Json& value) {
    return HttpAnswer{
        200, "application/json", {}, value.dump(-1, ' ', false, Json::error_handler_t::replace)};
  };
  if (method == "POST" && path == "/__qb/control/dialog") {
    auto answer = support::json::parse_bounded(body);
    // Only a JSON body is queued; anything else gets 400 and leaves the queue unchanged.
    if (answer.is_discarded()) return {400, "text/plain", {}, "the body is not JSON"};
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(answer));
    return {204, "", {}, ""};
  }
  // The dialog POST is the only non-read method accepted; any other returns 405 before a path is
  // looked at.
  if (method != "GET" && method != "HEAD") return {405, "text/plain", {}, "method not allowed"};
  if (path == kBridgeScriptPath) return {200, "text/javascript", {}, bridge_script()};
  if (path == "/__qb/control/notifications") {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& [title, text] : notifications_)
      list.push_back({{"title", title}, {"body", text}});
    return json_answer(list);
  }
  if (path == "/__qb/control/window") {
    std::lock_guard lock(mutex_);
    return json_answer(Json(window_calls_));
  }
  if (path == "/__qb/control/shell-calls") {
    std::lock_guard lock(mutex_);
    return json_answer(Json(shell_calls_));
  }
  auto asset = serve_asset(options_.context.assets, path, policy());
  if (!asset) return {404, "text/plain", {}, "not found"};
  HttpAnswer answer{200, asset->mime_type, {}, std::move(asset->content)};
  // Only assets that carry a policy, the pages, get the CSP header and the bridge script; other
  // assets are served as they are.
  if (asset->csp) {
    answer.headers.emplace_back("Content-Security-Policy", *asset->csp);
    answer.body = inject_bridge_script(std::move(answer.body));
  }
  return answer;
}

}  // namespace quillbrook::shell::test_backend
