#pragma once
// The Save As dialog of the save commands on GTK: a native file chooser that asks before it replaces a file.

#include <gtk/gtk.h>

#include <functional>

#include "export/save_export.hpp"

namespace kelvo::shell::platform {

class GtkSaveDialog final : public exports::SaveDialog {
public:
    /// `owner` answers the window the dialog belongs to (may answer null); asked at every dialog.
    explicit GtkSaveDialog(std::function<GtkWindow*()> owner) : owner_(std::move(owner)) {}
    void ask(const exports::SaveDialogRequest& request, std::function<void(exports::DialogAnswer)> done) override;

private:
    std::function<GtkWindow*()> owner_;
};

}  // namespace kelvo::shell::platform
