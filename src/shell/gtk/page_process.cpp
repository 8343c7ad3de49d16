// The window's content: the page's view, and in its place, when the page's
// web process cannot stay up, a plain message with "Reload". When the web
// process ends (a crash, a kill, the memory limit) the page is loaded again
// at the address it was showing; a new document picks a new generation, so
// replies meant for the old one are dropped, and the page finds its state as
// at a launch. Main thread only.
#include <cstdio>
#include <string>

#include "shell/gtk/shell.hpp"
#include "shell/page_recovery.hpp"

namespace ostrel::shell {

namespace {

constexpr const char* VIEW_CHILD = "page";
constexpr const char* MESSAGE_CHILD = "stopped";

struct Frame {
  GtkWidget* stack = nullptr;
  GtkWidget* text = nullptr;
  GtkWidget* reload = nullptr;
  PageRecovery recovery;
  std::string address;  // the page's when its process last ended, if ours
};

Frame& frame() {
  static Frame* f = new Frame();
  return *f;
}

PageEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return PageEnd::crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageEnd::memory_limit;
    default:
      return PageEnd::ended;
  }
}

// The page at the address it showed when its process ended (the route of
// the screen it was on), or at its start. (A view whose process has gone
// may later answer no address at all.)
void load_again(WebKitWebView* view) {
  const std::string& address = frame().address;
  const char* now = webkit_web_view_get_uri(view);
  if (now && address == now) return webkit_web_view_reload(view);
  webkit_web_view_load_uri(view, address.empty() ? (std::string(PAGE_ORIGIN) + "/").c_str() : address.c_str());
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) try {
  Frame& f = frame();
  // The document's listeners went with it; links now wait for the next one.
  shell().listeners.reset();
  // So did whoever waits for the answers of the dialogs it had open: a
  // question or a file chooser left open would take an answer that goes
  // nowhere.
  close_page_dialogs();
  const PageEnd why = end_of(reason);
  const bool again = f.recovery.ended(PageRecovery::Clock::now());
  const char* uri = webkit_web_view_get_uri(view);
  f.address = on_our_origin(uri) ? uri : "";
  std::fprintf(stderr, "%s (%s)\n", page_end_log(why, again).c_str(), uri ? uri : "no address");
  std::fflush(stderr);
  if (again) return load_again(view);
  gtk_label_set_text(GTK_LABEL(f.text), page_stopped_text(why).c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(f.stack), MESSAGE_CHILD);
  gtk_widget_grab_focus(f.reload);
} catch (...) {
}

void on_reload(GtkButton*, gpointer data) try {
  Frame& f = frame();
  f.recovery.reloaded(PageRecovery::Clock::now());
  gtk_stack_set_visible_child_name(GTK_STACK(f.stack), VIEW_CHILD);
  auto* view = WEBKIT_WEB_VIEW(data);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  load_again(view);
} catch (...) {
}

GtkWidget* message_box(WebKitWebView* view) {
  Frame& f = frame();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(box, 520, -1);

  GtkWidget* title = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<span size='x-large' weight='bold'>%s</span>", PAGE_STOPPED_TITLE);
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_label_set_selectable(GTK_LABEL(title), TRUE);

  f.text = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(f.text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(f.text), 60);
  gtk_label_set_xalign(GTK_LABEL(f.text), 0);
  // The texts can be selected and copied, as a message dialog's can.
  gtk_label_set_selectable(GTK_LABEL(f.text), TRUE);

  std::string mnemonic = std::string("_") + PAGE_RELOAD_TEXT;
  f.reload = gtk_button_new_with_mnemonic(mnemonic.c_str());
  gtk_widget_set_halign(f.reload, GTK_ALIGN_START);
  gtk_style_context_add_class(gtk_widget_get_style_context(f.reload), "suggested-action");
  g_signal_connect(f.reload, "clicked", G_CALLBACK(on_reload), view);

  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), f.text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), f.reload, FALSE, FALSE, 0);
  return box;
}

}  // namespace

GtkWidget* page_frame(WebKitWebView* view) {
  Frame& f = frame();
  f.stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(f.stack), GTK_WIDGET(view), VIEW_CHILD);
  gtk_stack_add_named(GTK_STACK(f.stack), message_box(view), MESSAGE_CHILD);
  gtk_stack_set_visible_child_name(GTK_STACK(f.stack), VIEW_CHILD);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
  return f.stack;
}

bool page_stopped() {
  Frame& f = frame();
  if (!f.stack) return false;
  const char* shown = gtk_stack_get_visible_child_name(GTK_STACK(f.stack));
  return shown && std::string_view(shown) == MESSAGE_CHILD;
}

}  // namespace ostrel::shell
