// The real Save As dialog under a display, driven by xdotool as a user would: given the name of a file that
// exists, it asks before replacing it.
#include <fstream>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_harness.hpp"
#include "platform/gtk_save_dialog.hpp"

using namespace kelvo::shell;
using kelvo::shell::testing::spin_until;
using kelvo::shell::testing::TempDir;

namespace {

struct Watch {
    std::string question;  // the text of the replace question, once it showed
    bool chooser_cancelled = false;
};

// Runs from timeouts, also inside the question's own modal loop: answers the question "Cancel", then cancels
// the chooser itself.
gboolean watch_dialogs(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WIDGET(item->data);
        if (!gtk_widget_get_visible(window)) continue;
        if (GTK_IS_MESSAGE_DIALOG(window) && watch->question.empty()) {
            gchar* text = nullptr;
            g_object_get(window, "text", &text, nullptr);
            watch->question = text ? text : "";
            g_free(text);
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
            break;
        }
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && !watch->question.empty() && !watch->chooser_cancelled) {
            watch->chooser_cancelled = true;
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
            break;
        }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

}  // namespace

TEST(SaveDialog, AsksBeforeReplacingAnExistingFile) {
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the dialog test needs a display";
    ASSERT_TRUE(g_find_program_in_path("xdotool")) << "the dialog test needs xdotool";
    TempDir temp;
    const auto existing = temp.path / "existing.txt";
    std::ofstream(existing) << "keep";

    GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(owner);
    platform::GtkSaveDialog dialog([owner] { return GTK_WINDOW(owner); });
    std::optional<exports::DialogAnswer> answer;
    dialog.ask({"Save narration script", "existing.txt", "Text script", "txt"},
               [&](exports::DialogAnswer a) { answer = std::move(a); });

    // Only a mapped window takes the input focus: wait until GTK shows the chooser.
    auto chooser_shown = [] {
        bool shown = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) shown = true;
        }
        g_list_free(windows);
        return shown;
    };
    ASSERT_TRUE(spin_until(chooser_shown, 60));

    // Types the existing file's full path into the name field and presses Enter.
    const std::string script = "xdotool search --sync --onlyvisible --name 'Save narration script' windowfocus --sync "
                               "key --clearmodifiers ctrl+a type --delay 5 '" + existing.string() +
                               "' && xdotool key Return";
    gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(script.c_str()), nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
        << (error ? error->message : "");

    Watch watch;
    guint timer = g_timeout_add(50, watch_dialogs, &watch);
    EXPECT_TRUE(spin_until([&] { return answer.has_value(); }, 60));
    g_source_remove(timer);

    EXPECT_NE(watch.question.find("already exists"), std::string::npos) << watch.question;
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->path);
    EXPECT_TRUE(answer->error.empty());
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    gtk_widget_destroy(owner);
}

TEST(SaveDialog, TheWindowClosingMidDialogEndsItAsACancel) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the dialog test needs a display";
    GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(owner);
    platform::GtkSaveDialog dialog([owner] { return GTK_WINDOW(owner); });
    std::optional<exports::DialogAnswer> answer;
    dialog.ask({"Save vaduz MP4", "vaduz_0123456789ab.mp4", "MP4 video", "mp4"},
               [&](exports::DialogAnswer a) { answer = std::move(a); });
    gtk_widget_destroy(owner);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->path);
    EXPECT_TRUE(answer->error.empty());
}
