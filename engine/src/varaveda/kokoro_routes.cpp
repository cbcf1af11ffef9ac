// GET and POST /api/tts/kokoro/setup: the Kokoro set-up state, and its one-click install.

#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "cloud_client/cloud_client.hpp"
#include "kokoro_setup/kokoro_setup.hpp"
#include "varaveda/register.hpp"

namespace kelvo::varaveda {

using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

Task<Response> setup_status(Request&);
httpd::Handler install(kokoro_setup::FreeSpace free_space);

}  // namespace

void register_kokoro_routes(api::Assembly& a, kokoro_setup::FreeSpace free_space) {
    a.routes.get(api::Row::group_kokoro_setup_status, "/api/tts/kokoro/setup", setup_status,
                 {.name = "kokoro_setup_status"});
    a.routes.post(api::Row::group_install_kokoro, "/api/tts/kokoro/setup", install(std::move(free_space)),
                  {.name = "install_kokoro"});
}

namespace {

Task<Response> setup_status(Request&) {
    co_return api::json_answer(co_await async::run_on(async::io_pool(), [] { return kokoro_setup::status(); }));
}

httpd::Handler install(kokoro_setup::FreeSpace free_space) {
    return [free_space](Request& request) -> Task<Response> {
        if (cloud_client::required()) {
            // Named first: GCC 12 destroys an aggregate made inside a co_await expression twice.
            cloud_client::CallOptions account{
                .authorization = std::string(request.headers.get("authorization").value_or(""))};
            co_await cloud_client::call("/account", std::move(account));
        }
        co_return api::json_answer(
            co_await async::run_on(async::io_pool(), [&] { return kokoro_setup::start_install(free_space); }));
    };
}

}  // namespace

}  // namespace kelvo::varaveda
