// The native shell's state on the main thread: the GTK application, the one
// window `main` with its web view, the tray icon, the page bridge's FIFO and
// subscriptions, and the shared objects handed to command bodies. Everything
// here is touched on the main thread only, except `queue` (any thread may
// push) and the immutable settings. No business logic: commands go to the
// dispatcher, events come back through the EventSink.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/instance_lock.hpp"
#include "shell/update/version.hpp"
#include "support/event_sink.hpp"

#include "support/http_client.hpp"

namespace ostrel {
class PowerManager;
}

namespace ostrel::shell {

inline constexpr const char* APP_ID = "com.corvane.contractor";
inline constexpr const char* PRODUCT_NAME = "Corvane Ostrel";
inline constexpr const char* PAGE_ORIGIN = "app://localhost";
inline constexpr const char* WINDOW_LABEL = "main";
inline constexpr int WINDOW_WIDTH = 1200;
inline constexpr int WINDOW_HEIGHT = 800;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 600;
inline constexpr const char* DEEP_LINK_EVENT = "deep-link-pair";

// What the context thread builds before the event loop runs.
struct AppContext {
  Version version;
  GdkPixbuf* icon = nullptr;  // 32 x 32 RGBA, owned
};

struct Shell {
  AppContext context;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  GObject* indicator = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<MainQueue> queue;
  PageListeners listeners;
  DeepLinkInbox inbox;
  bool automation = false;
  std::string exe_path;            // the path this process was started from (links not resolved)
  std::vector<std::string> argv;   // options of this launch, for a restart
  std::optional<InstanceLock> lock;
  std::shared_ptr<http::Client> http;  // the shared client of the whole process
  std::shared_ptr<PowerManager> power;
};

Shell& shell();

// Brings the window `main` back: show it, then give it the focus.
void focus_main_window();
// How long a quit or a restart waits for the last draft saves of the page.
inline constexpr auto DRAFT_SAVE_WAIT = std::chrono::seconds(2);
// "Quit" (the tray's, or a signal's): the page first writes what waits for its
// autosave pause, as when it is left, then the application ends with exit
// status 0, within DRAFT_SAVE_WAIT whatever the page does. A quit asked for
// again meanwhile changes nothing.
void quit_app();
// Starts this program anew in place of the running process, once the bus has
// let go of the application's name (never waiting for it on the main thread).
// `reply` hears of a failure only: on success this process image is gone.
// When the exec fails, the name is taken back first and the lock is kept, so
// this stays the one running copy.
void restart_app(Reply reply);

// The page and its bridge (page.cpp).
void register_page_schemes(WebKitWebContext* context);
WebKitWebView* create_page_view(WebKitWebContext* context, bool automation);
void post_to_page(std::string message);  // any thread
void emit_to_page(std::string_view event, const json::Json& payload);  // any thread
void deliver_deep_links(const std::vector<std::string>& urls);  // main thread
bool on_our_origin(const char* uri);
// Tells the page that it goes away, as a reload would, so that it sends what
// waits to be written; `done` runs once it has (at once without a page of ours).
void page_goes_away(void (*done)());

// The window's content (page_process.cpp): the page's view, replaced by a
// message with "Reload" when its web process ends again just after the page
// was loaded again. `page_stopped` tells whether that message is shown.
GtkWidget* page_frame(WebKitWebView* view);
bool page_stopped();

// The granted shell operations (operations.cpp); main thread. `reply` may be
// called later, from any thread. `generation` is the calling document's, for
// the channel messages an operation sends besides its reply.
void run_shell_op(ShellOp op, const json::Value& args, const json::Json& generation, Reply reply);
// Closes the message, question and file dialogs the page opened, as
// dismissed; for a page whose document has gone (its web process ended).
void close_page_dialogs();

// The tray icon (tray.cpp); main thread.
Status build_tray();

// The test builds' WebDriver hook (automation.cpp).
void enable_automation(WebKitWebContext* context);

}  // namespace ostrel::shell
