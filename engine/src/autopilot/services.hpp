#pragma once
// What the autopilot asks of the engine's other subsystems, as one struct of functions: the engine fills it
// with the real services, tests and the `sim` tool with scripted fakes.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/settings_records.hpp"

namespace kelvo::autopilot {

using Json = nlohmann::ordered_json;

/// An engine id the speech catalogue does not know; its message is shown as the failed voice check.
class UnknownEngine : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The services the plan's checks read. Each may look at the disk but never changes anything.
struct PlanServices {
    /// The provider's display name, or none when the catalogue has none.
    std::function<std::optional<std::string>(std::string_view provider)> provider_label;
    /// Whether the provider is served by a local command-line tool.
    std::function<bool(std::string_view provider)> is_cli_provider;
    /// Whether that tool is found (`override` is the configured path, may be empty).
    std::function<bool(std::string_view provider, std::string_view override)> cli_available;
    /// The provider's saved key, empty when none.
    std::function<std::string(std::string_view provider, const models::Settings& settings)> provider_key;
    /// Whether the Ollama base address is the hosted service (which needs a key).
    std::function<bool(std::string_view base_url)> ollama_cloud;
    /// The speech catalogue's entry (`name`, `needsKey`, `voice`); throws UnknownEngine.
    std::function<Json(std::string_view engine)> engine_info;
    /// The engine's readiness (`ready`, `hint`); throws UnknownEngine.
    std::function<Json(std::string_view engine)> check_engine;
    /// The editor's drafts folder found on this computer, empty when none.
    std::function<std::string(std::string_view target)> default_output_folder;
};

}  // namespace kelvo::autopilot
