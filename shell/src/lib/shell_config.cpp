#include "lib/shell_config.hpp"

#include "lib/commands.hpp"
#include "origins/origins.hpp"

#ifndef KELVO_MAKER_DOMAIN
#define KELVO_MAKER_DOMAIN "example.com"
#endif
#ifndef KELVO_SIGNIN_IDENTITY_ORIGIN
#define KELVO_SIGNIN_IDENTITY_ORIGIN "https://identitytoolkit.googleapis.com"
#endif
#ifndef KELVO_SIGNIN_TOKEN_ORIGIN
#define KELVO_SIGNIN_TOKEN_ORIGIN "https://securetoken.googleapis.com"
#endif

namespace kelvo::shell {

namespace {

std::string reversed_domain(std::string domain) {
    std::string out;
    while (!domain.empty()) {
        auto dot = domain.rfind('.');
        std::string label = dot == std::string::npos ? domain : domain.substr(dot + 1);
        domain = dot == std::string::npos ? std::string() : domain.substr(0, dot);
        if (label.empty()) continue;
        if (!out.empty()) out += '.';
        out += label;
    }
    return out;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '<': out += "\\u003c"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace

ShellConfig build_shell_config(const AssetTable& assets) {
    ShellConfig config;
    config.product_name = "Veltrane";
    config.version = "0.1.8";
    config.identifier = reversed_domain(KELVO_MAKER_DOMAIN) + ".recapstudio.varaveda.consumer";
    config.package = {"Veltrane", "0.1.8", "you", "Veltrane vaduz studio", "kelvo-vaduz-studio-varaveda"};
    config.engine_origin = std::string(default_engine_origin);
    config.signin_identity_origin = KELVO_SIGNIN_IDENTITY_ORIGIN;
    config.signin_token_origin = KELVO_SIGNIN_TOKEN_ORIGIN;
    config.assets = &assets;
    config.granted_builtin_commands = {"plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm",
                                       "plugin:app|name", "plugin:app|version"};
    return config;
}

std::string ShellConfig::page_url() const {
    std::string url(origins::shell_origin);
    url += '/';
    url += window.page;
    return url;
}

std::string ShellConfig::content_security_policy() const {
    std::string script_src = "'self'";
    if (assets) {
        for (std::string_view hash : assets->script_hashes) script_src.append(" ").append(hash);
    }
    const std::vector<std::pair<std::string, std::string>> directives = {
        {"default-src", "'self'"},
        {"script-src", script_src},
        {"style-src", "'self' 'unsafe-inline'"},
        {"font-src", "'self' data:"},
        {"img-src", "'self' data: blob: https: " + engine_origin},
        {"media-src", "'self' blob: " + engine_origin},
        {"connect-src", "'self' " + engine_origin + " " + signin_identity_origin + " " + signin_token_origin},
        {"object-src", "'none'"},
        {"base-uri", "'none'"},
        {"frame-src", "'none'"},
    };
    std::string policy;
    for (const auto& [name, sources] : directives) {
        if (!policy.empty()) policy += "; ";
        policy += name + " " + sources;
    }
    return policy;
}

std::string page_start_script(const ShellConfig& config, const std::string& engine_token) {
    std::string script = R"JS((() => {
  if (window.__KELVO_SHELL__) return;
  const pending = new Map();
  let next = 1;
  document.addEventListener('kelvo-shell-reply', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    let detail;
    try { detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }); }
    catch (e) { pending.delete(id); reject('The command arguments cannot be sent to the app.'); return; }
    document.dispatchEvent(new CustomEvent('kelvo-shell-call', { detail }));
  });
  const text = (value) => (value === undefined || value === null) ? '' : String(value);
  const dialogArgs = (message, options) => {
    const o = (typeof options === 'string') ? { title: options } : (options || {});
    return { message: text(message), title: o.title === undefined ? null : text(o.title), kind: o.kind || null };
  };
  const dialog = Object.freeze({
    message: (message, options) => invoke('plugin:dialog|message', dialogArgs(message, options)),
    ask: (message, options) => invoke('plugin:dialog|ask', dialogArgs(message, options)),
    confirm: (message, options) => invoke('plugin:dialog|confirm', dialogArgs(message, options)),
  });
  const app = Object.freeze({
    getName: () => invoke('plugin:app|name', {}),
    getVersion: () => invoke('plugin:app|version', {}),
  });
  Object.defineProperty(window, '__KELVO_SHELL__', {
    value: Object.freeze({ invoke, dialog, app, label: @LABEL@, engine_origin: @ORIGIN@,
      engine_token: () => @TOKEN@ }),
    enumerable: false, configurable: false, writable: false,
  });
  window.alert = (message) => { dialog.message(message).catch(() => {}); };
  window.confirm = (message) => dialog.confirm(message);
})();
)JS";
    auto fill = [&script](std::string_view marker, const std::string& value) {
        script.replace(script.find(marker), marker.size(), value);
    };
    fill("@LABEL@", json_string(config.window.label));
    fill("@ORIGIN@", json_string(config.engine_origin));
    fill("@TOKEN@", engine_token.empty() ? "null" : json_string(engine_token));
    return script;
}

std::string bridge_script() {
    return std::string(R"JS((() => {
  if (window.top !== window || location.origin !== )JS") +
           json_string(std::string(origins::shell_origin)) + R"JS() return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvoShell;
  if (!channel) return;
  const reply = (detail) => document.dispatchEvent(new CustomEvent('kelvo-shell-reply', { detail }));
  document.addEventListener('kelvo-shell-call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let id;
    try { id = JSON.parse(detail).id; } catch (e) { return; }
    channel.postMessage(detail).then(reply, (error) =>
      reply(JSON.stringify({ id, ok: false, error: String((error && error.message) || error) })));
  });
})();
)JS";
}

}  // namespace kelvo::shell
