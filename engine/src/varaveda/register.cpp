#include "varaveda/register.hpp"

#include "varaveda/provider_routes.hpp"
#include "varaveda/mp4_export.hpp"
#include "varaveda/sponsors.hpp"

namespace kelvo::varaveda {

void register_routes(server::Assembly& a) {
    a.routes.get(server::Row::group_get_sponsors, "/api/sponsors", get_sponsors(a.config.data_dir),
                 {.name = "get_sponsors"});
    if (a.config.store) register_provider_routes(a);
    register_mp4_routes(a);
    register_kokoro_routes(a);
}

}  // namespace kelvo::varaveda
