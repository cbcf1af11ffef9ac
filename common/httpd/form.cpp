#include "httpd/form.hpp"

#include <memory>

namespace kelvo::httpd {

Task<std::vector<multipart::Part>> read_form(Request& request, multipart::Limits limits,
                                             std::filesystem::path spool_dir) {
    const auto content_type = request.headers.get("content-type");
    multipart::Parser parser(multipart::boundary_from_content_type(content_type.value_or("")), limits,
                             std::move(spool_dir));
    if (request.body_source) {
        auto chunk = std::make_unique<char[]>(64 << 10);
        while (std::size_t n = co_await request.body_source->read_some(chunk.get(), 64 << 10)) {
            parser.feed(std::string_view(chunk.get(), n));
        }
    } else {
        parser.feed(request.body);
    }
    parser.finish();
    co_return parser.take_parts();
}

}  // namespace kelvo::httpd
