#pragma once
// Save As copies of the engine's finished exports: a prepared script or a rendered MP4 in a project's
// `exports` folder is copied to a place the user picks. The copy goes through a temporary file beside the
// destination, so the destination is either untouched or completely replaced.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/commands.hpp"

namespace kelvo::shell::exports {

/// Set while a save command owns the one Save As dialog the shell shows at a time.
extern std::atomic<bool> SAVE_DIALOG_OPEN;

/// A canonical export path, or the sentence that refuses it.
struct Resolved {
    std::filesystem::path path;
    std::string error;
    bool ok() const { return error.empty(); }
};

Resolved resolve_script_export(const std::filesystem::path& storage, std::string_view project_id,
                               std::string_view filename);
Resolved resolve_mp4_export(const std::filesystem::path& storage, std::string_view project_id,
                            std::string_view filename);

/// Copies `source` over `destination` through a flushed temporary file; the error sentence on failure.
std::optional<std::string> copy_export_to(const std::filesystem::path& source, const std::filesystem::path& destination);

/// The system's text for an error number, as "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

/// The page's suggested name made safe for a file name: its first 160 characters, with control characters
/// and the characters file systems refuse replaced by "_".
std::string clean_suggested_name(std::string_view suggestion);

/// What the Save As dialog shows.
struct SaveDialogRequest {
    std::string title;
    std::string proposed_name;
    std::string filter_label;
    std::string extension;
};

/// The user's answer: a chosen path, a cancel (no path and no error), or a location that is no file path.
struct DialogAnswer {
    std::optional<std::filesystem::path> path;
    std::string error;
};

/// The native Save As dialog, shown without blocking the UI thread.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    /// Shows the dialog; `done` runs on the UI thread with the answer, at most once. A dialog that goes away
    /// without an answer (its window closed) may drop `done` unanswered.
    virtual void ask(const SaveDialogRequest& request, std::function<void(DialogAnswer)> done) = 0;
};

/// What the save commands need besides the desktop services.
struct SaveSetup {
    std::filesystem::path storage;  ///< the engine's storage folder
    SaveDialog& dialog;
    std::string window_label;  ///< the label of the calling window
};

enum class ExportKind { script, mp4 };

/// Runs `save_script` or `save_mp4` with its decoded arguments (`suggested_name` only for scripts) and
/// answers through `reply` on the UI thread: the chosen path, null when cancelled, or an error sentence.
void save_export(ExportKind kind, std::string project_id, std::string filename, std::string suggested_name,
                 const Reply& reply, DesktopServices& desktop, SaveSetup& setup);

}  // namespace kelvo::shell::exports
