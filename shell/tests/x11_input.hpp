#pragma once
// What a user does to a shell window from outside it, as real X input under the (virtual) display.

#include <gtk/gtk.h>

namespace kelvo::shell::testing {

/// Clicks into the window at (`x`, `y`) with xdotool (real pointer input, so the page counts it as the
/// user's). The pointer must move there: a click where it already is waits for a move that never comes.
bool click_into(GtkWindow* window, int x = 40, int y = 40);

/// Asks the window to close the way a window manager does when its close button is pressed.
void request_close(GtkWindow* window);

}  // namespace kelvo::shell::testing
