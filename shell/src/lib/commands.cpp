#include "lib/commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "export/save_export.hpp"
#include "scan/inspect_images.hpp"

namespace kelvo::shell {

namespace {

using json = nlohmann::ordered_json;

// Decodes one UTF-8 sequence at `text[i]`; returns the code point and its length (invalid bytes count as
// one byte each and decode to a value no check matches).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return {0xfffffffe, 1};
    char32_t cp = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return {0xfffffffe, 1};
        cp = (cp << 6) | (next & 0x3f);
    }
    return {cp, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// One IPv4 part as the URL standard reads it (decimal, 0x hex or 0 octal); nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = ascii_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > 0xffffffffull * 256) return value;  // already too large; stop before overflowing
    }
    return value;
}

// A host as the URL standard reads it for a special scheme: percent-decoded and lower-cased, with the
// address it names when it is an IPv4 or IPv6 address.
struct Host {
    std::string name;
    std::optional<std::uint32_t> ipv4;
    std::optional<in6_addr> ipv6;
};

// The host of a web link; nullopt when the URL standard refuses it.
std::optional<Host> parse_special_host(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        in6_addr address{};
        if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) != 1) {
            return std::nullopt;
        }
        return Host{ascii_lower(host), std::nullopt, address};
    }
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
            decoded += static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += host[i];
        }
    }
    for (char c : decoded) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    Host parsed{ascii_lower(decoded), std::nullopt, std::nullopt};
    // A host whose last label is numeric is an IPv4 address and must be a valid one.
    std::vector<std::string_view> labels;
    std::string_view rest(parsed.name);
    while (true) {
        auto dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    std::string_view last = labels.back();
    bool numeric_last = !last.empty() && (std::all_of(last.begin(), last.end(), ascii_digit) ||
                                          (last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
                                           std::all_of(last.begin() + 2, last.end(), [](char c) {
                                               return std::isxdigit(static_cast<unsigned char>(c));
                                           })));
    if (!numeric_last) return parsed;
    if (labels.size() > 4) return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto number = ipv4_number(labels[i]);
        if (!number) return std::nullopt;
        if (i + 1 < labels.size()) {
            if (*number > 255) return std::nullopt;
            address |= *number << (8 * (3 - i));
        } else {
            if (*number >= (std::uint64_t{1} << (8 * (5 - labels.size())))) return std::nullopt;
            address |= *number;
        }
    }
    parsed.ipv4 = static_cast<std::uint32_t>(address);
    return parsed;
}

// A host by which this computer reaches itself, in any form a browser accepts for it.
bool is_loopback(const Host& host) {
    if (host.ipv4) return (*host.ipv4 >> 24) == 127 || *host.ipv4 == 0;
    if (host.ipv6) {
        const in6_addr& a = *host.ipv6;
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
        const bool unspecified_v4 = (a.s6_addr[12] | a.s6_addr[13] | a.s6_addr[14] | a.s6_addr[15]) == 0;
        return IN6_IS_ADDR_V4MAPPED(&a) && (a.s6_addr[12] == 127 || unspecified_v4);
    }
    std::string_view name = host.name;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name == "localhost" || name.ends_with(".localhost");
}

enum class LinkKind { invalid, not_web, web };

struct WebLink {
    LinkKind kind = LinkKind::invalid;
    std::optional<Host> host;
    unsigned port = 0;
};

// Parses a trimmed, control-free link the way the URL standard does, as far as needed to tell an
// unparsable text from a non-web scheme from a web link with a host, and where a web link leads.
WebLink parse_link(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return {};
    for (char c : text.substr(0, colon)) {
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    std::string scheme = ascii_lower(text.substr(0, colon));
    if (scheme != "http" && scheme != "https") return {LinkKind::not_web};
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return {};
        if (!after.empty()) port = after.substr(1);
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (!std::all_of(port.begin(), port.end(), ascii_digit)) return {};
    WebLink link{LinkKind::web, parse_special_host(host), scheme == "http" ? 80u : 443u};
    if (!link.host) return {};
    if (!port.empty()) {
        auto significant = port.find_first_not_of('0');
        std::string_view digits = significant == std::string_view::npos ? "0" : port.substr(significant);
        if (digits.size() > 5) return {};
        link.port = static_cast<unsigned>(std::stoul(std::string(digits)));
        if (link.port > 65535) return {};
    }
    return link;
}

// The port of an origin "scheme://host:port"; 0 when it names none.
unsigned origin_port(std::string_view origin) {
    auto colon = origin.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= origin.size()) return 0;
    std::string_view digits = origin.substr(colon + 1);
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ascii_digit)) return 0;
    return static_cast<unsigned>(std::stoul(std::string(digits)));
}

// Reads a required text argument; the refusal names the argument and the command.
std::optional<std::string> text_argument(const json& args, const char* key, std::string_view command,
                                         std::string& error) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
        error = "The command " + std::string(command) + " needs the argument " + key + " as text.";
        return std::nullopt;
    }
    return it->get<std::string>();
}

void inspect_images_command(const json& args, const Reply& reply, DesktopServices& desktop) {
    auto paths = args.find("paths");
    bool paths_ok = paths != args.end() && paths->is_array() &&
                    std::all_of(paths->begin(), paths->end(), [](const json& p) { return p.is_string(); });
    if (!paths_ok) {
        reply(CommandResult::error("The command inspect_images needs the argument paths as a list of texts."));
        return;
    }
    auto recursive_it = args.find("recursive");
    if (recursive_it != args.end() && !recursive_it->is_null() && !recursive_it->is_boolean()) {
        reply(CommandResult::error("The command inspect_images needs the argument recursive as true, false or null."));
        return;
    }
    bool recursive = recursive_it == args.end() || recursive_it->is_null() || recursive_it->get<bool>();
    std::vector<std::string> list = paths->get<std::vector<std::string>>();
    desktop.run_blocking(
        [list = std::move(list), recursive]() {
            try {
                return CommandResult::json(scan::to_json(scan::inspect_images(list, recursive)));
            } catch (const scan::InspectError& e) {
                return CommandResult::error(e.what());
            } catch (const std::exception& e) {
                return CommandResult::error(std::string("Background image task failed: ") + e.what());
            }
        },
        reply);
}

void save_command(std::string_view name, const json& args, const Reply& reply, DesktopServices& desktop,
                  exports::SaveSetup* saves) {
    const bool script = name == "save_script";
    std::string error;
    auto project_id = text_argument(args, "projectId", name, error);
    auto filename = project_id ? text_argument(args, "filename", name, error) : std::nullopt;
    auto suggested = filename && script ? text_argument(args, "suggestedName", name, error) : std::optional<std::string>("");
    if (!project_id || !filename || !suggested) return reply(CommandResult::error(error));
    if (!saves) {
        return reply(CommandResult::error(script ? "Saving scripts is only available in the workspace."
                                                 : "Saving exports is only available in the studio."));
    }
    exports::save_export(script ? exports::ExportKind::script : exports::ExportKind::mp4, *project_id, *filename,
                         *suggested, reply, desktop, *saves);
}

}  // namespace

std::string lossy_utf8(const std::string& bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

std::string_view trim_white_space(std::string_view url) {
    std::size_t begin = 0;
    while (begin < url.size()) {
        auto [cp, length] = decode_at(url, begin);
        if (!is_white_space(cp)) break;
        begin += length;
    }
    std::size_t end = begin;
    std::size_t content_end = begin;
    while (end < url.size()) {
        auto [cp, length] = decode_at(url, end);
        end += length;
        if (!is_white_space(cp)) content_end = end;
    }
    return url.substr(begin, content_end - begin);
}

std::optional<std::string> check_browser_link(std::string_view url, std::string_view engine_origin) {
    std::string_view trimmed = trim_white_space(url);
    for (std::size_t i = 0; i < trimmed.size();) {
        auto [cp, length] = decode_at(trimmed, i);
        if (is_control(cp)) return "The browser link contains invalid characters.";
        i += length;
    }
    const WebLink link = parse_link(trimmed);
    switch (link.kind) {
        case LinkKind::invalid: return "The browser link is invalid.";
        case LinkKind::not_web: return "Only HTTP and HTTPS web links can be opened here.";
        case LinkKind::web: break;
    }
    // The engine's addresses carry the launch token; in the browser they would land in its history, where
    // other programs read it. Every loopback form of the engine's port counts, whatever the scheme.
    if (is_loopback(*link.host) && link.port == origin_port(engine_origin)) {
        return "The studio's own files open only inside the studio.";
    }
    return std::nullopt;
}

bool dispatch_command(std::string_view name, std::string_view args_json, const Reply& reply,
                      DesktopServices& desktop, const std::filesystem::path& engine_log,
                      std::string_view engine_origin, exports::SaveSetup* saves) {
    static constexpr std::string_view known[] = {"open_url",       "open_path",   "engine_log_path",
                                                 "inspect_images", "save_script", "save_mp4"};
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) return false;

    json args = json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        reply(CommandResult::error("The command " + std::string(name) + " needs its arguments as one JSON object."));
        return true;
    }
    std::string error;
    if (name == "open_url") {
        auto url = text_argument(args, "url", name, error);
        if (!url) return reply(CommandResult::error(error)), true;
        if (auto refusal = check_browser_link(*url, engine_origin)) return reply(CommandResult::error(*refusal)), true;
        auto failure = desktop.open_in_browser(std::string(trim_white_space(*url)));
        reply(failure ? CommandResult::error(*failure) : CommandResult::null());
    } else if (name == "open_path") {
        auto path = text_argument(args, "path", name, error);
        if (!path) return reply(CommandResult::error(error)), true;
        auto failure = desktop.open_path(*path);
        reply(failure ? CommandResult::error(*failure) : CommandResult::null());
    } else if (name == "engine_log_path") {
        reply(CommandResult::json(json(lossy_utf8(engine_log.native())).dump()));
    } else if (name == "inspect_images") {
        inspect_images_command(args, reply, desktop);
    } else {
        save_command(name, args, reply, desktop, saves);
    }
    return true;
}

}  // namespace kelvo::shell
