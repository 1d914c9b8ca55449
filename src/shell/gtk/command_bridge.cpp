// The page's calls: a script message handler with reply carries each call in, and
// the bridge script, injected before the page's own, defines the transport it uses.
#include <jsc/jsc.h>

#include <atomic>
#include <memory>
#include <string>

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

namespace {

// This name must match both the "::quillbrook" detail of the signal below and
// messageHandlers.quillbrook in the transport script.
constexpr const char* kMessageHandler = "quillbrook";
// Defines the transport that page_ipc.js picks up: the script message handler's
// promise resolves with the answer text.
constexpr std::string_view kTransportScript =
    "globalThis.__QUILLBROOK_TRANSPORT__ = { send(message) {"
    " return window.webkit.messageHandlers.quillbrook.postMessage(message); } };\n";

// Answers one page call; usable from any thread, exactly once.
class PageResponder final : public Responder {
 public:
  // The responder takes its own references to the reply and the JS context; finish releases both
  // on the main thread after the answer is returned.
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageResponder() override {
    // A responder dropped without an answer still settles the page's promise with an error; done_
    // stops the destructor from answering a second time.
    if (!done_.exchange(true)) {
      finish(reply_, context_, R"({"err":"the command was dropped without an answer"})");
    }
  }
  // The JSON text is spliced in as it is, so it must already be valid JSON: resolve("3") sends
  // {"ok":3}.
  void resolve(std::string json) override { answer("{\"ok\":" + json + "}"); }
  void reject(std::string message) override {
    answer("{\"err\":" + json_text(Json(std::move(message))) + "}");
  }

 private:
  void answer(std::string text) {
    // The exchange makes the first answer win across threads; any later resolve or reject is
    // ignored.
    if (done_.exchange(true)) return;
    finish(reply_, context_, std::move(text));
  }
  static void finish(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    // The reply and context are touched only on the main thread; the text is moved into the task
    // so it lives until then.
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

}  // namespace

WebKitUserContentManager* GtkApp::new_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quillbrook",
                   as_callback([](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->on_script_message(value, reply);
                     // Returning TRUE tells WebKit that the reply will be given, possibly later,
                     // through the responder.
                     return TRUE;
                   }),
                   this);
  // The transport definition comes first, so __QUILLBROOK_TRANSPORT__ exists when page_ipc_script
  // runs at document start, before any of the page's scripts.
  const std::string bridge = std::string(kTransportScript) + std::string(page_ipc_script());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

void GtkApp::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The responder is made before any check, so even a rejected message gets its reply through it.
  auto responder = std::make_shared<PageResponder>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value) || !bridge_) {
    responder->reject("the command message is not text");
    return;
  }
  char* raw = jsc_value_to_string(value);
  // A null conversion is treated as empty text.
  const std::string text = raw ? raw : "";
  g_free(raw);
  // The caller is labelled "main" and marked by page_is_local(). The shared responder lets the
  // bridge answer later, from any thread.
  bridge_->handle_message(shared_from_this(), text, Caller{"main", page_is_local()}, responder);
}

}  // namespace quillbrook::shell::gtk
