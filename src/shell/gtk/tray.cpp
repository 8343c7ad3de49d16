// The tray icon: libayatana-appindicator with the menu "Show Corvane Ostrel",
// "Quit". StatusNotifier hosts open the menu on a primary click and deliver
// no click to us, so the tray click handler has nothing to be wired to here;
// the "Show" item brings the window back.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "shell/gtk/shell.hpp"
#include "shell/tray.hpp"

namespace ostrel::shell {

namespace {

void on_menu_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ostrel-id"));
  switch (handle_tray_menu(id ? id : "")) {
    case TrayAction::focus_main_window: focus_main_window(); break;
    case TrayAction::quit: quit_app(); break;
    case TrayAction::none: break;
  }
}

GtkWidget* menu_item(const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data(G_OBJECT(item), "ostrel-id", const_cast<char*>(id));
  gtk_widget_set_sensitive(item, TRUE);
  g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), nullptr);
  return item;
}

}  // namespace

Status build_tray() {
  Shell& s = shell();
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("tray menu could not be built");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(TRAY_SHOW_ID, TRAY_SHOW_TEXT));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(TRAY_QUIT_ID, TRAY_QUIT_TEXT));
  gtk_widget_show_all(menu);

  // The icon is the window icon, shipped beside the executable.
  std::error_code ec;
  auto icons = std::filesystem::path(s.exe_path).parent_path() / "icons";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new_with_path(APP_ID, "corvane-ostrel", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icons.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!indicator) return fail("tray icon could not be built");
  app_indicator_set_title(indicator, TRAY_TOOLTIP);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  s.indicator = G_OBJECT(indicator);
  return {};
}

}  // namespace ostrel::shell
