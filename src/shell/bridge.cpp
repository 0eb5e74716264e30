#include "shell/bridge.h"

#include "ground/app_error.h"
#include "ground/hex.h"
#include "ground/json.h"
#include "host/main_queue.h"
#include "shell/asset_server.h"
#include "shell/gobject_ptr.h"

#include <glib.h>
#include <sys/random.h>

#include <atomic>
#include <cmath>
#include <memory>

namespace zv {
namespace {

// The page side of the bridge. The secret exists only inside this closure: the page's
// own code can use `__BRIDGE__` but cannot forge a message without it, and a frame
// other than the top one never gets the closure at all.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@CHANNEL@;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__BRIDGE__")) return;
  var post = channel.postMessage.bind(channel);
  var parseJson = JSON.parse;
  var SECRET = "@SECRET@";
  var listeners = new Map();
  var nextId = 1;
  // A test's hold on the page's start (ZORVANE_TEST_HOLD_PAGE set): every message waits,
  // in order, until the test calls __BRIDGE_RELEASE__, as on a machine too busy to run the
  // page sooner. Null otherwise.
  var held = @HOLD@ ? [] : null;

  function send(message) {
    if (held) {
      var waiting = held;
      return new Promise(function (go) { waiting.push(go); }).then(function () { return send(message); });
    }
    // Defined, not assigned: an assignment would run any "secret" setter on Object.prototype.
    Object.defineProperty(message, "secret", {value: SECRET, enumerable: true});
    var sent;
    try {
      sent = post(message);
    } catch (error) {
      return Promise.reject(String(error && error.message || error));
    }
    return sent.then(function (text) {
      // Answers come as JSON text so that object keys keep their order.
      var answer = typeof text === "string" ? parseJson(text) : text;
      if (answer && answer.ok === true) return answer.value;
      throw answer && Object.prototype.hasOwnProperty.call(answer, "error") ? answer.error : "no answer";
    });
  }

  var isView = ArrayBuffer.isView;
  function invoke(command, args) {
    var message = {kind: "invoke", cmd: String(command)};
    if (args instanceof ArrayBuffer || isView(args)) {
      var buffer = args instanceof ArrayBuffer ? args : args.buffer;
      var offset = args instanceof ArrayBuffer ? 0 : args.byteOffset;
      message.bytes = Array.from(new Uint8Array(buffer, offset, args.byteLength));
    } else {
      message.args = args === undefined ? {} : args;
    }
    return send(message);
  }

  function unlisten(event, id) {
    var name = String(event);
    var registered = listeners.get(name);
    if (registered) registered.delete(Number(id));
    return send({kind: "unlisten", event: name, id: Number(id)}).then(function () {});
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("event handler must be a function");
    var name = String(event);
    var id = nextId++;
    var registered = listeners.get(name);
    if (!registered) {
      registered = new Map();
      listeners.set(name, registered);
    }
    registered.set(id, handler);
    return send({kind: "listen", event: name, id: id}).then(function () {
      return function () { return unlisten(name, id); };
    }, function (error) {
      registered.delete(id);
      throw error;
    });
  }

  function deliver(secret, event, payloadText) {
    if (secret !== SECRET) return;
    var registered = listeners.get(event);
    if (!registered || registered.size === 0) return;
    var payload = parseJson(payloadText);
    Array.from(registered).forEach(function (entry) {
      try {
        entry[1]({event: event, id: entry[0], payload: payload});
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    });
  }

  var bridge = Object.freeze({
    core: Object.freeze({invoke: invoke}),
    event: Object.freeze({listen: listen, unlisten: unlisten})
  });
  Object.defineProperty(window, "__BRIDGE__", {value: bridge});
  if (held) {
    Object.defineProperty(window, "__BRIDGE_RELEASE__", {value: function () {
      var waiting = held;
      held = null;
      if (waiting) waiting.forEach(function (go) { go(); });
    }});
  }
  Object.defineProperty(window, "__BRIDGE_DELIVER__", {value: deliver});
})();
)JS";

// Runs in the page for every delivered event; arguments arrive as values, not as text
// spliced into the script.
constexpr const char* kDeliverBody =
    "const deliver = window.__BRIDGE_DELIVER__; if (typeof deliver === 'function') deliver(s, e, p);";

std::string make_secret() {
    unsigned char bytes[24];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
        else
            for (; filled < sizeof bytes; ++filled) bytes[filled] = static_cast<unsigned char>(g_random_int());
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The page's pending promise and the JavaScript context its message came in. Released on
// the UI thread only.
struct ReplyTarget {
    GHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    GObjectPtr<JSCContext> context;
    ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)) {}
};

// Answers the page with an {ok, value} / {ok: false, error} envelope in JSON text: a
// rejection through WebKit's own error path would carry text only, never the error object.
void answer_on_main(std::shared_ptr<ReplyTarget> target, std::string envelope) {
    post_to_main_loop([target = std::move(target), envelope = std::move(envelope)]() mutable {
        // Sent as text and parsed in the page: a converted value would lose its key order.
        g_autoptr(JSCValue) value = jsc_value_new_string(target->context.get(), envelope.c_str());
        webkit_script_message_reply_return_value(target->reply.get(), value);
        target.reset();
    });
}

class ScriptCommandReply final : public CommandReply {
public:
    ScriptCommandReply(std::shared_ptr<ReplyTarget> target, std::string command)
        : target_(std::move(target)), command_(std::move(command)) {}

    ~ScriptCommandReply() override {
        // A command that ended without answering must not leave the page waiting forever.
        if (!answered_.exchange(true))
            answer_on_main(std::move(target_), error_envelope("command `" + command_ + "` ended without an answer"));
        else if (target_)
            post_to_main_loop([target = std::move(target_)]() mutable { target.reset(); });
    }

    void resolve(json value) override {
        if (answered_.exchange(true)) return;
        answer_on_main(std::move(target_), dump_json(json{{"ok", true}, {"value", std::move(value)}}));
    }
    void reject_error(const AppError& error) override {
        if (answered_.exchange(true)) return;
        answer_on_main(std::move(target_), dump_json(json{{"ok", false}, {"error", app_error_to_json(error)}}));
    }
    void reject_text(std::string text) override {
        if (answered_.exchange(true)) return;
        answer_on_main(std::move(target_), error_envelope(text));
    }

    static std::string error_envelope(const std::string& text) {
        return dump_json(json{{"ok", false}, {"error", text}});
    }

private:
    std::shared_ptr<ReplyTarget> target_;
    std::string command_;
    std::atomic<bool> answered_{false};
};

// Owned text of a string property, or nothing when the property is not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (value && jsc_value_is_string(value)) {
        g_autofree gchar* text = jsc_value_to_string(value);
        out = text;
    }
    return out;
}

std::optional<double> number_property(JSCValue* object, const char* name) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
    std::optional<double> out;
    if (value && jsc_value_is_number(value)) out = jsc_value_to_double(value);
    return out;
}

// The arguments of a call: a JSON value, or the raw bytes the page sent as "bytes" (typed
// arrays do not survive the message transport, so the page side spells them out).
std::variant<json, std::string> read_arguments(JSCValue* message, std::string* error) {
    std::variant<json, std::string> out = json();
    if (g_autoptr(JSCValue) bytes = jsc_value_object_get_property(message, "bytes"); bytes && jsc_value_is_array(bytes)) {
        std::string raw;
        g_autofree gchar* text = jsc_value_to_json(bytes, 0);
        if (auto parsed = text ? parse_json(text) : std::nullopt; parsed && parsed->is_array()) {
            for (const auto& item : *parsed)
                raw += static_cast<char>(item.is_number_unsigned() ? item.get<std::uint64_t>() & 0xff : 0);
        }
        out = std::move(raw);
        return out;
    }
    g_autoptr(JSCValue) args = jsc_value_object_get_property(message, "args");
    if (!args) return out;
    if (!jsc_value_is_undefined(args)) {
        g_autofree gchar* text = jsc_value_to_json(args, 0);
        if (text) {
            JsonError parse_error;
            if (auto parsed = parse_json(text, &parse_error)) out = std::move(*parsed);
            else *error = parse_error.text();
        }
    }
    return out;
}

void on_deliver_done(GObject* view, GAsyncResult* result, gpointer) noexcept {
    // A page that is not listening any more drops the event; the error is only released.
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
}

}  // namespace

Bridge::Bridge(App& app, CommandHandler handler, NotFoundText not_found_text)
    : app_(app),
      handler_(std::move(handler)),
      not_found_text_(std::move(not_found_text)),
      secret_(make_secret()),
      hold_page_(g_getenv(kHoldPageVariable) != nullptr) {}

Bridge::~Bridge() {
    if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    if (manager_) {
        if (message_signal_) g_signal_handler_disconnect(manager_.get(), message_signal_);
        webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kBridgeChannel);
    }
}

std::string Bridge::injected_script() const {
    std::string script = kBridgeScript;
    replace_all(script, "@CHANNEL@", kBridgeChannel);
    replace_all(script, "@SECRET@", secret_);
    replace_all(script, "@HOLD@", hold_page_ ? "true" : "false");
    return script;
}

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
    manager_ = GObjectPtr<WebKitUserContentManager>::ref(manager);
    view_ = view;
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    const std::string allowed = std::string(kPageOrigin) + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(injected_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The signal first, then the channel.
    message_signal_ = g_signal_connect(manager, "script-message-with-reply-received::zvbridge",
                                       G_CALLBACK(&Bridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel, nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) noexcept {
    try {
        static_cast<Bridge*>(self)->handle_message(message, reply);
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "the core could not take this call");
    }
    return TRUE;
}

void Bridge::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const bool from_page = uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
    if (!from_page || !jsc_value_is_object(message) || string_property(message, "secret") != secret_) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return;
    }
    auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(message));
    const auto kind = string_property(message, "kind").value_or("");

    if (kind == "listen" || kind == "unlisten") {
        const auto event = string_property(message, "event");
        const auto id = number_property(message, "id");
        // A NaN id would break the ordering of the listener set (an unlisten of NaN
        // matched every listener of the event).
        if (!event || !id || !std::isfinite(*id)) {
            answer_on_main(std::move(target), ScriptCommandReply::error_envelope("invalid subscription"));
            return;
        }
        if (kind == "listen") listeners_[*event].insert(*id);
        else if (auto found = listeners_.find(*event); found != listeners_.end()) found->second.erase(*id);
        answer_on_main(std::move(target), dump_json(json{{"ok", true}, {"value", nullptr}}));
        return;
    }
    if (kind != "invoke") {
        answer_on_main(std::move(target), ScriptCommandReply::error_envelope("not allowed"));
        return;
    }

    CommandCall call;
    call.name = string_property(message, "cmd").value_or("");
    call.webview_label = "main";
    auto answer = std::make_shared<ScriptCommandReply>(std::move(target), call.name);
    call.reply = answer;
    std::string args_error;
    call.args = read_arguments(message, &args_error);
    if (!args_error.empty()) {
        answer->reject_text("invalid args for command `" + call.name + "`: " + args_error);
        return;
    }
    const std::string name = call.name;
    bool known = false;
    try {
        known = handler_ && handler_(app_, std::move(call));
    } catch (const std::exception& error) {
        answer->reject_text(error.what());
        return;
    }
    if (!known) answer->reject_text(not_found_text_ ? not_found_text_(name) : "Command " + name + " not found");
}

void Bridge::forget_listeners() { listeners_.clear(); }

void Bridge::deliver_event(const std::string& event, const std::string& payload_json) {
    auto found = listeners_.find(event);
    if (!view_ || found == listeners_.end() || found->second.empty()) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "s", g_variant_new_string(secret_.c_str()));
    g_variant_builder_add(&builder, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "p", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, on_deliver_done, nullptr);
}

}  // namespace zv
