// What the tray icon and its menu do with the user's clicks. Pure decisions,
// no GTK: the shell's tray code turns the host's signals into these events
// and carries out the result on the main thread. Some tray hosts (the
// StatusNotifier ones) open the menu on a primary click and deliver no click
// to the program; the "Show Corvane Ostrel" item then brings the window back.
#pragma once

#include <string_view>

namespace ostrel::shell {

inline constexpr const char* TRAY_TOOLTIP = "Corvane Ostrel";
inline constexpr const char* TRAY_SHOW_ID = "show";
inline constexpr const char* TRAY_SHOW_TEXT = "Show Corvane Ostrel";
inline constexpr const char* TRAY_QUIT_ID = "quit";
inline constexpr const char* TRAY_QUIT_TEXT = "Quit";

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

// True when the event should bring the main window back: a left click, on release.
bool handle_tray_click(const TrayEvent& event);

enum class TrayAction { none, focus_main_window, quit };

// The action of a tray menu item, by its id.
TrayAction handle_tray_menu(std::string_view item_id);

}  // namespace ostrel::shell
