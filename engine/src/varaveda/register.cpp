#include "varaveda/register.hpp"

#include "api/assembly.hpp"
#include "varaveda/provider_routes.hpp"
#include "varaveda/settings_routes.hpp"
#include "varaveda/sponsors.hpp"

namespace kelvo::varaveda {

void register_routes(api::Assembly& a, autopilot::RunRegistry* runs, kokoro_setup::FreeSpace free_space) {
    a.routes.get(api::Row::group_get_sponsors, "/api/sponsors", get_sponsors(a.config.data_dir),
                 {.name = "get_sponsors"});
    if (a.config.store) {
        register_settings_routes(a, *runs);
        register_provider_routes(a);
    }
    register_kokoro_routes(a, std::move(free_space));
}

}  // namespace kelvo::varaveda
