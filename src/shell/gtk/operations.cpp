// The shell operations granted to the page: application version, event
// subscriptions, HTTP within the scope of the two API bases, message, ask,
// open and save dialogs, notifications, restart and the updater. Anything
// else is refused before it gets here (process exit included).
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/updater_ops.hpp"
#include "shell/page_http.hpp"

namespace ostrel::shell {

namespace {

using json::Json;
using json::Value;

// Yields the string stored under key only when args is an object and that value is a string. A
// missing key, a number, null or non-object args all give the fallback, so callers treat a wrong
// type the same as an absent one.
std::string text_arg(const Value& args, const char* key, std::string fallback = {}) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  return v && v->is_string() ? v->text : fallback;
}

// Only a literal JSON true counts. A missing key, a 1, the string "true" or non-object args all
// read as false.
bool bool_arg(const Value& args, const char* key) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  return v && v->kind == Value::Kind::Bool && v->boolean;
}

// ---- events

Result<Json> listen(const Value& args) {
  std::string event = text_arg(args, "event");
  // Without a name there is nothing to subscribe to, so an empty or non-string event is refused
  // before any listener is registered.
  if (event.empty()) return fail("listen: missing event");
  Shell& s = shell();
  std::uint64_t id = s.listeners.listen(event);
  // The listener is registered first, and only then are the codes returned by take_held emitted.
  // This way a page that subscribes to deep links late still gets the codes held for it.
  if (event == DEEP_LINK_EVENT)
    for (const auto& code : s.inbox.take_held()) emit_to_page(DEEP_LINK_EVENT, Json{{"code", code}});
  return Json(id);
}

Result<Json> unlisten(const Value& args) {
  const Value* id = args.find("id");
  // The id must be an unsigned JSON number, so a negative or missing id is refused. The event name
  // is not checked and may come through empty.
  if (!id || id->kind != Value::Kind::Unsigned) return fail("unlisten: missing id");
  shell().listeners.unlisten(text_arg(args, "event"), id->unsigned_value);
  return Json(nullptr);
}

// ---- HTTP

void http_fetch(const Value& args, Reply reply) {
  // The shared_ptr is captured by value, so the client stays alive for the whole request even if
  // the shell's pointer changes meanwhile.
  std::shared_ptr<http::Client> client = shell().http;
  try {
    // args and reply are copied into the detached thread, so the caller's objects need not outlive
    // the call. reply is then invoked on the worker thread, not the GTK main thread.
    std::thread([client, args, reply]() {
      try {
        const std::string_view bases[] = {build::api_base, build::qa_api_base};
        reply(page_fetch(*client, args, bases));
      } catch (...) {
        reply(fail("http request failed"));
      }
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started. The page still receives
    // a failure instead of waiting forever.
    reply(fail("http request failed"));
  }
}

// ---- dialogs

// The kind the page names sets the dialog's type and its icon (GTK 3 shows
// no icon for a type by itself). A question without a kind is a question.
struct DialogLook {
  GtkMessageType type;
  const char* icon;
};

// kind "warning" or "error" wins regardless of ask. "info" or any plain message gives info. A
// question with an empty or unknown kind, for example "foo", becomes a question.
DialogLook dialog_look(const std::string& kind, bool ask) {
  if (kind == "warning") return {GTK_MESSAGE_WARNING, "dialog-warning"};
  if (kind == "error") return {GTK_MESSAGE_ERROR, "dialog-error"};
  if (kind == "info" || !ask) return {GTK_MESSAGE_INFO, "dialog-information"};
  return {GTK_MESSAGE_QUESTION, "dialog-question"};
}

// The dialogs the page has open. They belong to its document: when the
// page's web process ends, nobody is left to hear their answer.
std::vector<GObject*>& open_dialogs() {
  // The vector is allocated once and never deleted, so it stays usable even during static
  // destruction.
  static auto* open = new std::vector<GObject*>();
  return *open;
}

void forget_dialog(GObject* dialog) { std::erase(open_dialogs(), dialog); }

void message_dialog(const Value& args, bool ask, Reply reply) {
  Shell& s = shell();
  DialogLook look = dialog_look(text_arg(args, "kind"), ask);
  // The page's text goes through "%s", so a '%' in a message is shown as typed and never read as a
  // format directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(s.window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             look.type, ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                             text_arg(args, "message").c_str());
  GtkWidget* icon = gtk_image_new_from_icon_name(look.icon, GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", PRODUCT_NAME).c_str());
  if (std::string detail = text_arg(args, "detail"); !detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  // What a dialog says (a failure's text, the code a question is about) can
  // be selected and copied.
  GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  // gtk_container_get_children returns a new list whose links must be freed, but the children
  // themselves are not.
  for (GList* l = labels; l; l = l->next)
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  g_list_free(labels);
  // The reply moves to the heap so it can ride as the signal's user data. The response handler
  // calls it once and deletes it.
  auto* held = new Reply(std::move(reply));
  // The handler is a captureless lambda turned into a function pointer by unary +. It gets only
  // the reply pointer, so the ask flag travels on the dialog itself.
  g_object_set_data(G_OBJECT(dialog), "ostrel-ask", GINT_TO_POINTER(ask ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<Reply*>(data);
                     bool asked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "ostrel-ask"));
                     (*r)(asked ? Json(response == GTK_RESPONSE_YES) : Json(nullptr));
                     delete r;
                     // The dialog is removed from the open list before it is destroyed, so
                     // close_page_dialogs never sees a dead pointer.
                     forget_dialog(G_OBJECT(d));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  open_dialogs().push_back(G_OBJECT(dialog));
  gtk_widget_show_all(dialog);
}

void add_filters(GtkFileChooser* chooser, const Value& args) {
  const Value* filters = args.find("filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& f : filters->items) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
    // Each extension becomes a glob, so ["png","jpg"] adds "*.png" and "*.jpg". A filter with no
    // usable extensions is still added, just without any patterns.
    if (const Value* exts = f.find("extensions"); exts && exts->is_array())
      for (const auto& e : exts->items)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.text).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void file_dialog(const Value& args, bool save, Reply reply) {
  Shell& s = shell();
  // directory and multiple only apply to open dialogs, so a save dialog ignores both flags.
  bool directory = !save && bool_arg(args, "directory");
  bool multiple = !save && bool_arg(args, "multiple");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(text_arg(args, "title").c_str(), GTK_WINDOW(s.window), action,
                                                              nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  std::string default_path = text_arg(args, "defaultPath");
  if (!default_path.empty()) {
    if (save) {
      // For a save, "/home/u/report.pdf" sets the folder "/home/u" and the name "report.pdf",
      // while a bare "report.pdf" sets only the name. For an open dialog the whole path is used as
      // the folder.
      auto p = std::filesystem::path(default_path);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path.c_str());
    }
  }
  // File filters make no sense when picking folders, so they are skipped then.
  if (!directory) add_filters(GTK_FILE_CHOOSER(chooser), args);
  auto* held = new Reply(std::move(reply));
  g_object_set_data(G_OBJECT(chooser), "ostrel-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<Reply*>(data);
                     bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "ostrel-multiple"));
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and every filename in it belong to the caller, so both are freed
                       // with g_slist_free_full.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* f = files; f; f = f->next) list.push_back(std::string(static_cast<char*>(f->data)));
                       g_slist_free_full(files, g_free);
                       // With single selection the answer is the first path, or null if nothing
                       // was chosen. Cancelling leaves result as null in either mode.
                       if (many) result = list;
                       else if (!list.empty()) result = list[0];
                     }
                     (*r)(result);
                     delete r;
                     forget_dialog(G_OBJECT(d));
                     // A GtkFileChooserNative is not a widget. Dropping the reference taken at
                     // creation is what releases it.
                     g_object_unref(d);
                   }),
                   held);
  open_dialogs().push_back(G_OBJECT(chooser));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- notifications

Result<Json> notify(const Value& args) {
  GNotification* n = g_notification_new(text_arg(args, "title", PRODUCT_NAME).c_str());
  std::string body = text_arg(args, "body");
  if (!body.empty()) g_notification_set_body(n, body.c_str());
  // With a null id the notification cannot later be withdrawn or replaced by id.
  g_application_send_notification(G_APPLICATION(shell().app), nullptr, n);
  g_object_unref(n);
  return Json(nullptr);
}

}  // namespace

void close_page_dialogs() {
  // Each answers as dismissed (to a document that is gone) and is forgotten.
  std::vector<GObject*> open = open_dialogs();
  for (GObject* dialog : open) {
    if (GTK_IS_DIALOG(dialog)) {
      // gtk_dialog_response runs the handler above, which answers false or null and destroys the
      // dialog.
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    } else if (GTK_IS_NATIVE_DIALOG(dialog)) {
      // Hiding a native dialog emits no response, so the signal is sent by hand. The handler reads
      // DELETE_EVENT as a refusal and answers null.
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
      g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_DELETE_EVENT);
    }
  }
}

// Synchronous operations call reply at once. Dialogs, HTTP, restart and the updater take ownership
// of reply and answer later.
void run_shell_op(ShellOp op, const Value& args, const Json& generation, Reply reply) {
  switch (op) {
    case ShellOp::app_version: return reply(Json(build::version));
    case ShellOp::event_listen: return reply(listen(args));
    case ShellOp::event_unlisten: return reply(unlisten(args));
    case ShellOp::http_fetch: return http_fetch(args, std::move(reply));
    case ShellOp::dialog_message: return message_dialog(args, false, std::move(reply));
    case ShellOp::dialog_ask: return message_dialog(args, true, std::move(reply));
    case ShellOp::dialog_open: return file_dialog(args, false, std::move(reply));
    case ShellOp::dialog_save: return file_dialog(args, true, std::move(reply));
    // Desktop notifications need no permission on Linux.
    case ShellOp::notification_permission_granted: return reply(Json(true));
    case ShellOp::notification_request_permission: return reply(Json("granted"));
    case ShellOp::notification_notify: return reply(notify(args));
    case ShellOp::process_restart: return restart_app(std::move(reply));
    case ShellOp::updater_check: return updater_check(std::move(reply));
    case ShellOp::updater_download_and_install: return updater_download_and_install(args, generation, std::move(reply));
  }
  // This is reached only for an op value that matches none of the cases above.
  reply(fail("not allowed"));
}

}  // namespace ostrel::shell
