#include "export/save_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "sys/files.hpp"

namespace kelvo::shell::exports {

std::atomic<bool> SAVE_DIALOG_OPEN{false};

namespace {

namespace fs = std::filesystem;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_project_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// `prefix`, 12 hexadecimal digits of either case, `suffix`: nothing else, so never a folder part.
bool export_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + 12 + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
    std::string_view digits = name.substr(prefix.size(), 12);
    return std::all_of(digits.begin(), digits.end(), is_hex);
}

struct ExportRules {
    std::string_view prefix, suffix, invalid, outside;
};

constexpr ExportRules script_rules{"script_", ".txt", "Invalid script export reference.",
                                   "Choose a prepared script export from this workspace."};
constexpr ExportRules mp4_rules{"vaduz_", ".mp4", "Invalid MP4 export reference.",
                                "The video must be a completed export in this workspace."};

Resolved resolve(const fs::path& storage, std::string_view project_id, std::string_view filename,
                 const ExportRules& rules) {
    if (!valid_project_id(project_id) || !export_name(filename, rules.prefix, rules.suffix)) {
        return {{}, std::string(rules.invalid)};
    }
    std::error_code ec;
    fs::path root = fs::canonical(storage, ec);
    if (ec) return {{}, system_error_text(ec.value())};
    fs::path folder = root / std::string(project_id) / "exports";
    fs::path file = fs::canonical(folder / std::string(filename), ec);
    if (ec) return {{}, system_error_text(ec.value())};
    // A linked exports folder or file resolves elsewhere: only a plain file in the expected folder is an export.
    if (file.parent_path() != folder || !fs::is_regular_file(file, ec)) return {{}, std::string(rules.outside)};
    return {file, {}};
}

std::string extension_of(const fs::path& path) {
    std::string ext = path.extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// A path as a quoted text: in double quotes, with backslashes and quotes escaped.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies all of `in` into `out`: the kernel's copy first, plain reads and writes where it cannot.
bool copy_all(int in, int out, int& error) {
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        error = errno;
        return false;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return error = errno, false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return error = errno, false;
            done += put;
        }
    }
}

std::string utf8_text(const fs::path& path) {
    return nlohmann::json(lossy_utf8(path.string())).dump();
}

// Owns SAVE_DIALOG_OPEN for one accepted command; whichever way the command ends, the last holder clears it.
struct DialogFlag {
    ~DialogFlag() { SAVE_DIALOG_OPEN.store(false, std::memory_order_release); }
};

}  // namespace

std::string system_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string clean_suggested_name(std::string_view suggestion) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < suggestion.size() && characters < 160; ++characters) {
        auto byte = static_cast<unsigned char>(suggestion[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 1;
        length = std::min(length, suggestion.size() - i);
        std::string_view piece = suggestion.substr(i, length);
        i += length;
        bool c1_control = piece.size() == 2 && byte == 0xc2 && static_cast<unsigned char>(piece[1]) <= 0x9f;
        bool refused = piece.size() == 1 && (byte <= 0x1f || byte == 0x7f ||
                                             std::string_view("/\\:*?\"<>|").find(piece[0]) != std::string_view::npos);
        out += refused || c1_control ? std::string_view("_") : piece;
    }
    return out;
}

Resolved resolve_script_export(const fs::path& storage, std::string_view project_id, std::string_view filename) {
    return resolve(storage, project_id, filename, script_rules);
}

Resolved resolve_mp4_export(const fs::path& storage, std::string_view project_id, std::string_view filename) {
    return resolve(storage, project_id, filename, mp4_rules);
}

std::optional<std::string> copy_export_to(const fs::path& source, const fs::path& destination) {
    std::string source_ext = extension_of(source);
    if ((source_ext != "mp4" && source_ext != "txt") || !same_ignoring_ascii_case(extension_of(destination), source_ext)) {
        return "Choose a filename ending in ." + source_ext + ".";
    }
    std::error_code ec;
    fs::path existing = fs::canonical(destination, ec);
    if (!ec && existing == source) return std::nullopt;  // the user picked the export itself
    if (destination.relative_path().empty()) return "Choose a destination folder.";
    fs::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";

    Descriptor in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return system_error_text(errno);
    try {
        // The export is the user's file now: ordinary permissions (the umask's), not the engine's private ones.
        sys::replace_file(destination,
                          [&](int out, const fs::path& temporary) {
                              if (int error = 0; !copy_all(in.fd, out, error))
                                  throw sys::ReplaceError(sys::ReplaceError::Step::write, error, temporary);
                          },
                          {.name = ".tmpXXXXXX", .mode = 0666});
    } catch (const sys::ReplaceError& e) {
        using Step = sys::ReplaceError::Step;
        if (e.step() == Step::create && e.error() == EEXIST)
            return "too many temporary files exist at path " + quoted(folder);
        if (e.step() == Step::create) return system_error_text(e.error()) + " at path " + quoted(e.file());
        return system_error_text(e.error());
    } catch (const DiskFullError&) {
        return system_error_text(ENOSPC);
    }
    return std::nullopt;
}

void save_export(ExportKind kind, std::string project_id, std::string filename, std::string suggested_name,
                 const Reply& reply, DesktopServices& desktop, SaveSetup& setup) {
    const bool script = kind == ExportKind::script;
    if (setup.window_label != "main") {
        reply(CommandResult::error(script ? "Saving scripts is only available in the workspace."
                                          : "Saving exports is only available in the studio."));
        return;
    }
    bool clear = false;
    if (!SAVE_DIALOG_OPEN.compare_exchange_strong(clear, true, std::memory_order_acq_rel)) {
        reply(CommandResult::error("A Save As dialog is already open."));
        return;
    }
    auto flag = std::make_shared<DialogFlag>();
    auto resolve_source = [storage = setup.storage, project_id, filename, script] {
        return script ? resolve_script_export(storage, project_id, filename)
                      : resolve_mp4_export(storage, project_id, filename);
    };
    auto first = std::make_shared<Resolved>();
    desktop.run_blocking(
        [resolve_source, first] {
            *first = resolve_source();
            return CommandResult::null();
        },
        [=, &desktop, &setup](CommandResult ran) {
            if (!ran.ok) return reply(std::move(ran));
            if (!first->ok()) return reply(CommandResult::error(first->error));
            const fs::path source = first->path;
            std::string ext = extension_of(source);
            if (ext.empty()) ext = "txt";
            SaveDialogRequest request{script ? "Save narration script" : "Save vaduz MP4", filename,
                                      script ? "Text script" : "MP4 video", script ? ext : "mp4"};
            if (script) {
                std::string cleaned = clean_suggested_name(suggested_name);
                std::string ending = "." + ext;
                if (cleaned.size() >= ending.size() && cleaned.compare(cleaned.size() - ending.size(), ending.size(), ending) == 0) {
                    request.proposed_name = cleaned;
                }
            }
            setup.dialog.ask(request, [=, &desktop](DialogAnswer answer) {
                if (!answer.path) {
                    return reply(answer.error.empty() ? CommandResult::null() : CommandResult::error(answer.error));
                }
                fs::path chosen = *answer.path;
                desktop.run_blocking(
                    [=] {
                        Resolved again = resolve_source();
                        if (!again.ok()) return CommandResult::error(again.error);
                        if (again.path != source) {
                            return CommandResult::error(script ? "The export changed. Prepare it again."
                                                               : "The export changed while choosing a folder.");
                        }
                        if (auto failure = copy_export_to(source, chosen)) return CommandResult::error(*failure);
                        return CommandResult::json(utf8_text(chosen));
                    },
                    [reply, flag](CommandResult result) { reply(std::move(result)); });
            });
        });
}

}  // namespace kelvo::shell::exports
