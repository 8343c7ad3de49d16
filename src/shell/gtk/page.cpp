// The page: the app scheme answered from the embedded table, the asset scheme
// limited to the app-data folder, the navigation policy that keeps the view
// on our origin, and the bridge between the page and the dispatcher.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/config.hpp"
#include "core/deep_link.hpp"
#include "core/page_assets.hpp"
#include "core/paths.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/scope.hpp"

namespace ostrel::shell {

namespace {

// The handler name the page posts to; it must match the signal detail connected in
// create_page_view and the `window.webkit.messageHandlers.ostrel` lookup in BRIDGE_SCRIPT, or
// calls from the page reach no one.
constexpr const char* BRIDGE_HANDLER = "ostrel";

// Injected into the top frame before the page's own scripts. The receiving
// function is fixed; native code hands it one JSON text as its argument.
// Each document picks a generation and stamps it on every call; a reply or
// channel message carrying another one was meant for a document that was
// reloaded since, and is dropped. `apiBase` is the service's API base of this build
// (OSTREL_API_BASE), the one the backend uses; "@API_BASE@" is replaced by it
// as a JSON text.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.ostrel;
  const random = crypto.getRandomValues(new Uint32Array(2));
  const generation = random[0] * 2097152 + (random[1] >>> 11);
  const receivers = [];
  const backlog = [];
  Object.defineProperty(window, "__ostrelReceive", {
    value: (text) => {
      const message = JSON.parse(text);
      if ((message.kind === "reply" || message.kind === "channel") && message.gen !== generation) return;
      if (receivers.length === 0) { backlog.push(message); return; }
      for (const fn of receivers) fn(message);
    },
  });
  Object.defineProperty(window, "__OSTREL__", {
    value: Object.freeze({
      apiBase: @API_BASE@,
      post: (text) => {
        const call = JSON.parse(String(text));
        call.gen = generation;
        handler.postMessage(JSON.stringify(call));
      },
      receive: (fn) => {
        receivers.push(fn);
        if (receivers.length === 1) for (const m of backlog.splice(0)) fn(m);
      },
    }),
  });
})();)JS";

// Fills the single "@API_BASE@" slot with API_BASE serialised as JSON, so the script receives a
// quoted string literal with any quotes or backslashes escaped rather than raw text spliced into
// code.
std::string bridge_script() {
  std::string script(BRIDGE_SCRIPT);
  constexpr std::string_view slot = "@API_BASE@";
  script.replace(script.find(slot), slot.size(), json::dump_compact(json::Json(std::string(config::API_BASE))));
  return script;
}

// Every refusal from both schemes reports G_IO_ERROR_NOT_FOUND with the given text. The page
// therefore sees the same failure for a wrong host, an unknown path and an unreadable file.
void finish_error(WebKitURISchemeRequest* request, const char* what) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, what);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool localhost_request(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  bool ok = host && std::strcmp(host, "localhost") == 0 && g_uri_get_port(uri) == -1;
  g_uri_unref(uri);
  return ok;
}

// Percent-escapes stay in the path (G_URI_FLAGS_ENCODED), so decoding is left to page::resolve and
// asset_file. The path is copied before the GUri that owns it is released. An unparsable URI
// yields an empty path.
std::string encoded_path(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return {};
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return path;
}

void serve_app(WebKitURISchemeRequest* request) {
  if (!localhost_request(request)) return finish_error(request, "not found");
  auto served = page::resolve(page::embedded_assets(), encoded_path(request));
  if (!served) return finish_error(request, "not found");
  // The body is moved to the heap because the memory stream reads it in place with a no-op destroy
  // notify. It must outlive this call, since WebKit reads the stream later.
  auto* bytes = new std::string(std::move(served->body));
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                             [](gpointer) {});
  // Ties the string's lifetime to the stream: it is deleted only when the stream object is
  // finalized.
  g_object_set_data_full(G_OBJECT(stream), "ostrel-body", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The Content-Security-Policy header goes only on HTML responses. Scripts, styles and images are
  // sent without it.
  if (served->html) soup_message_headers_append(headers, "Content-Security-Policy", page::content_security_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references are dropped here; the body string survives until the stream
  // itself goes.
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves files from the app-data folder. asset_file maps the encoded path under that root or
// refuses it, and a missing root is treated like a missing file.
void serve_asset(WebKitURISchemeRequest* request) {
  if (!localhost_request(request)) return finish_error(request, "not found");
  auto root = paths::app_dir();
  if (!root) return finish_error(request, "not found");
  auto file = asset_file(*root, encoded_path(request));
  if (!file) return finish_error(request, "not found");
  // O_NOFOLLOW refuses a symbolic link as the last component, so a link placed in the folder
  // cannot redirect the read elsewhere.
  int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // The type check uses fstat on the descriptor already opened, so the file checked is the file
  // read. Directories, FIFOs and devices are refused, and the descriptor is closed before
  // finishing.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return finish_error(request, "not found");
  }
  // TRUE hands the descriptor to the stream, which closes it when finalized. The size from fstat
  // becomes the response length.
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, st.st_size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset_content_type(*file).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A throw must not unwind through WebKit's C callback, so any exception while serving becomes a
// not-found error for the request.
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  try {
    serve_app(request);
  } catch (...) {
    finish_error(request, "not found");
  }
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  try {
    serve_asset(request);
  } catch (...) {
    finish_error(request, "not found");
  }
}

// Navigations are allowed only to our origin; anything else is ignored, so the view never leaves
// the app. New-window requests are always ignored. Every other decision type returns FALSE,
// leaving WebKit's default handling in place.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (on_our_origin(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null means no new view is created for a request to open another window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page is the application, not a document to browse: its context menu
// offers no Reload, Back or Forward, nor the Stop that WebKit puts beside
// them (text fields keep Cut, Copy and Paste).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The next node is read before the entry might be removed, so removing the current item does not
  // break the walk.
  for (GList* item = webkit_context_menu_get_items(menu); item;) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    item = item->next;
    switch (webkit_context_menu_item_get_stock_action(entry)) {
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        webkit_context_menu_remove(menu, entry);
        break;
      default:
        break;
    }
  }
  // Nothing left: show no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Only WEBKIT_LOAD_COMMITTED resets the listeners, so a load that fails before committing keeps
// the current document's listeners.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A new document has its own listeners; the old ones are gone.
  if (event == WEBKIT_LOAD_COMMITTED) shell().listeners.reset();
}

// The reply carries the call's id and generation and goes through the queue. A document reloaded
// in the meantime drops it in __ostrelReceive.
void answer(const json::Json& id, const json::Json& generation, Result<json::Json> result) {
  post_to_page(reply_message(id, generation, result));
}

// Calls are ignored unless the view currently shows our origin and the message is a string. A call
// read_call cannot parse gets no reply, since there is no id to answer. Commands with SHELL_PREFIX
// go to the shell's own operations, and an unknown one is answered as not allowed. Everything else
// goes to the dispatcher, and an unmatched command is answered as not found.
void handle_script_message(WebKitJavascriptResult* js) {
  Shell& s = shell();
  if (!s.view || !on_our_origin(webkit_web_view_get_uri(s.view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(js);
  if (!jsc_value_is_string(value)) return;
  // jsc_value_to_string returns a new string, freed right after read_call has read it.
  char* text = jsc_value_to_string(value);
  auto call = read_call(text);
  g_free(text);
  if (!call) return;
  // The id and generation are captured by value, so the reply stays valid after this call returns,
  // for answers given later.
  Reply reply = [id = call->id, generation = call->generation](Result<json::Json> result) {
    answer(id, generation, std::move(result));
  };
  if (call->cmd.starts_with(SHELL_PREFIX)) {
    auto op = shell_op(call->cmd);
    if (!op) return reply(fail(not_allowed_text(call->cmd)));
    return run_shell_op(*op, call->args, call->generation, std::move(reply));
  }
  if (!dispatch_command(call->cmd, std::move(call->args), reply, s.state)) reply(fail(not_found_text(call->cmd)));
}

// Nothing may unwind into WebKit's signal emission: a failure drops the call.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer) {
  try {
    handle_script_message(js);
  } catch (...) {
  }
}

// Runs on the main loop as the queue drains. A message is dropped when the view is gone or shows
// another origin. The text is passed as the argument `m`, not pasted into the script, so it is
// never parsed as code. No completion callback is given, so nothing waits on the call.
void deliver(const std::string& message) {
  Shell& s = shell();
  if (!s.view || !on_our_origin(webkit_web_view_get_uri(s.view))) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "m", "s", message.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(s.view, "window.__ostrelReceive(m);", -1, args, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace

// The URI must begin with PAGE_ORIGIN followed directly by '/'. For an origin O, "O/x" passes,
// while plain "O" and "O.other/x" both fail. A null URI fails.
bool on_our_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(PAGE_ORIGIN);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

// Both schemes are registered on the context and marked secure and CORS-enabled, so pages from
// them count as secure contexts and may fetch across the two schemes.
void register_page_schemes(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

// The handler signal is connected and the handler registered before the view exists. The bridge
// script is injected into the top frame at document start, ahead of the page's own scripts. The
// view keeps its own reference to the content manager, so this function's reference is dropped
// once the view holds it.
WebKitWebView* create_page_view(WebKitWebContext* context, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ostrel", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, BRIDGE_HANDLER);
  WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  auto& s = shell();
  // Each wake-up of the queue schedules one drain on the default main context, which sends every
  // queued message through deliver. G_SOURCE_REMOVE keeps it from repeating.
  s.queue = std::make_shared<MainQueue>([] {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          try {
            // The shared_ptr copy keeps the queue alive for the whole drain even if shell().queue
            // is replaced meanwhile.
            if (auto q = shell().queue) q->drain(deliver);
          } catch (...) {
          }
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  return view;
}

// Before create_page_view has made the queue, the message is dropped.
void post_to_page(std::string message) {
  if (auto q = shell().queue) q->push(std::move(message));
}

void emit_to_page(std::string_view event, const json::Json& payload) { post_to_page(event_message(event, payload)); }

void page_goes_away(void (*done)()) {
  Shell& s = shell();
  // `done` runs immediately when there is no view, the view shows another origin or the stopped
  // message is on screen. Otherwise it runs only after the page has handled the pagehide event.
  if (!s.view || !on_our_origin(webkit_web_view_get_uri(s.view)) || page_stopped()) return done();
  // The page's saves are posted while the event is dispatched, so they reach
  // the dispatcher (over the same connection, in order) before the answer.
  webkit_web_view_call_async_javascript_function(
      s.view, "window.dispatchEvent(new Event('pagehide'));", -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        // `done` runs whether the script succeeded or failed; a failure only leaves `value` null.
        reinterpret_cast<void (*)()>(data)();
      },
      reinterpret_cast<gpointer>(done));
}

// Pair codes are taken from the links. Each code that s.inbox.arrived returns, after being told
// whether the page listens for DEEP_LINK_EVENT, is emitted as {"code": code}.
void deliver_deep_links(const std::vector<std::string>& urls) {
  Shell& s = shell();
  auto codes = s.inbox.arrived(deep_link::pair_codes(urls), s.listeners.has(DEEP_LINK_EVENT));
  for (const auto& code : codes) emit_to_page(DEEP_LINK_EVENT, json::Json{{"code", code}});
}

}  // namespace ostrel::shell
