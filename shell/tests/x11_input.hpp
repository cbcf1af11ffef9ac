#pragma once
// What a user does to a shell window from outside it, as real X input under the (virtual) display.

#include <gtk/gtk.h>

namespace kelvo::shell::testing {

/// Clicks into the window with xdotool (real pointer input, so the page counts it as the user's).
bool click_into(GtkWindow* window);

/// Asks the window to close the way a window manager does when its close button is pressed.
void request_close(GtkWindow* window);

}  // namespace kelvo::shell::testing
