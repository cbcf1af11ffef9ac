#include "lib/engine_gate.hpp"

#include "access_token/access_token.hpp"
#include "text/text.hpp"

namespace kelvo::shell {

EngineVerdict judge_engine_answer(int status, std::optional<std::string_view> proof, std::string_view token,
                                  std::string_view nonce) {
    const bool proved = status == 200 && proof && access_token::same_secret(*proof, access_token::proof(token, nonce));
    return proved ? EngineVerdict::own : EngineVerdict::foreign;
}

std::string engine_failure_page(EngineVerdict verdict, std::string_view engine_origin,
                                const std::filesystem::path& log_path) {
    const std::string where = text::html_escape(engine_origin);
    const std::string why =
        verdict == EngineVerdict::foreign
            ? "Another program is answering at " + where +
                  ", where the studio's engine should be, so the studio will not talk to it. Close that program "
                  "and start the studio again."
            : "The studio's engine did not answer at " + where + ". Start the studio again; if this keeps "
                  "happening, the engine log says why.";
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Veltrane</title>\n"
           "<style>body{margin:0;font-family:sans-serif;background:#0b0b0e;color:#e8e8ee}"
           "main{max-width:40rem;margin:20vh auto;padding:0 2rem}code{word-break:break-all}</style></head>\n"
           "<body><main><h1>The engine could not be reached</h1>\n<p id=\"why\">" +
           why + "</p>\n<p>Engine log: <code id=\"log\">" + text::html_escape(log_path.string()) +
           "</code></p></main></body></html>\n";
}

}  // namespace kelvo::shell
