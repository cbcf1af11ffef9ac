#include "platform/gtk_save_dialog.hpp"

namespace kelvo::shell::platform {

namespace {

// One open dialog: answered once, by the user or by its window going away.
struct Pending {
    GtkFileChooserNative* chooser = nullptr;
    GtkWindow* owner = nullptr;
    gulong owner_handler = 0;
    std::function<void(exports::DialogAnswer)> done;

    void finish(exports::DialogAnswer answer) {
        if (owner && owner_handler) g_signal_handler_disconnect(owner, owner_handler);
        auto reply = std::move(done);
        g_object_unref(chooser);
        delete this;
        if (reply) reply(std::move(answer));
    }
};

}  // namespace

void GtkSaveDialog::ask(const exports::SaveDialogRequest& request, std::function<void(exports::DialogAnswer)> done) {
    auto* pending = new Pending{};
    pending->done = std::move(done);
    pending->owner = owner_ ? owner_() : nullptr;
    pending->chooser = gtk_file_chooser_native_new(request.title.c_str(), pending->owner, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                   "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->chooser);
    // GTK replaces an existing file without a word unless asked to confirm.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_label.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + request.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->chooser), TRUE);
    g_signal_connect(pending->chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* pending = static_cast<Pending*>(data);
                         g_signal_handlers_disconnect_by_data(dialog, data);
                         exports::DialogAnswer answer;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             if (name) {
                                 answer.path = std::filesystem::path(name);
                             } else {
                                 answer.error = "The chosen location is not a file on this computer.";
                             }
                             g_free(name);
                         }
                         pending->finish(std::move(answer));
                     }),
                     pending);
    if (pending->owner) {
        // The window closing mid-dialog ends the command as a cancel, so its Save As flag is released.
        pending->owner_handler = g_signal_connect(pending->owner, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                      auto* pending = static_cast<Pending*>(data);
                                                      pending->owner_handler = 0;
                                                      g_signal_handlers_disconnect_by_data(pending->chooser, data);
                                                      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->chooser));
                                                      pending->finish({});
                                                  }),
                                                  pending);
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->chooser));
}

}  // namespace kelvo::shell::platform
