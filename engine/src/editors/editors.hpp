#pragma once
// Where the two video editors of the timeline export keep their files on this computer, and the Lua script
// with which DaVinci Resolve imports a finished timeline. Nothing here keeps state or reads settings: every
// call looks at the environment and the disk when it is made, may run on any thread, and answers a missing
// editor with the empty text or false, never with an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::editors {

/// The file name the editor information looks for in Resolve's scripting folder. Nothing writes it.
inline constexpr std::string_view RESOLVE_SCRIPT = "Import latest Kelvo vaduz.lua";

/// `LOCALAPPDATA` when set and not empty, else the home folder / "AppData" / "Local".
std::filesystem::path _local_appdata();
/// `APPDATA` when set and not empty, else the home folder / "AppData" / "Roaming".
std::filesystem::path _roaming();

/// CapCut's drafts folder: the first existing folder named by a "currentCustomDraftPath=" line of its
/// settings file, else its default drafts folder when that exists, else empty.
std::string capcut_drafts_folder();
/// CapCut's drafts folder for the target "capcut" (exactly); the empty text for every other target.
std::string default_output_folder(std::string_view target);
/// Whether Resolve's program folder or its user folder exists.
bool resolve_installed();
/// Resolve's scripting folder (its Workspace > Scripts menu), neither tested nor created.
std::filesystem::path resolve_scripts_folder();

/// "Import <label> - <8 hex digits>.lua": the series cleaned into a file-name label ("Vaduz" when nothing
/// is left) and the start of the SHA-256 of `identity`.
std::string resolve_script_name(std::string_view series, std::string_view identity);
/// `text` as a Lua long-bracket string literal whose level never closes inside it.
std::string _lua_string(std::string_view text);
/// The import script for the timeline file at `timeline` (its media folder is "<timeline without its
/// extension>_media"), importing `captions` too when given and not empty and laying them on the timeline's
/// subtitle track. It calls only functions of Resolve's published scripting API.
std::string resolve_import_script(std::string_view timeline, std::optional<std::string_view> captions = {});
/// Writes the import script beside an existing ".xml" timeline (any letter case), with the ".srt" beside it
/// as captions when there is one, then installs a copy named by `resolve_script_name` in Resolve's scripting
/// folder. Returns the copy's path, or empty when the timeline is no existing .xml file (nothing written),
/// Resolve is not installed or the copy failed. Throws std::filesystem::filesystem_error when the script
/// beside the timeline cannot be written.
std::string install_resolve_import(std::string_view timeline, std::string_view series, std::string_view identity);

}  // namespace kelvo::editors
