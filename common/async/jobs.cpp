#include "async/jobs.hpp"

#include <boost/asio/co_spawn.hpp>

#include "errors/errors.hpp"
#include "log/log.hpp"

namespace kelvo::async {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string error_text(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return std::to_string(e.status()) + ": " + e.detail();
    } catch (...) {}
    return describe(error);
}

void spawn_job(const boost::asio::any_io_executor& ex, std::string module, boost::asio::awaitable<void> job,
               std::function<void(std::exception_ptr)> on_finish) {
    boost::asio::co_spawn(ex, std::move(job),
                          [module = std::move(module), on_finish = std::move(on_finish)](std::exception_ptr error) {
                              if (error) log::get(module)->error("Background job failed: {}", describe(error));
                              if (!on_finish) return;
                              try {
                                  on_finish(error);
                              } catch (...) {
                                  log::get(module)->error("Recording a background job's end failed: {}",
                                                          describe(std::current_exception()));
                              }
                          });
}

}  // namespace kelvo::async
