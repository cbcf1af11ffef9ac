// kelvo-llm: one completion from the command line, for trying a provider or an assistant by hand (no route
// of the engine calls `complete`).
//
//   kelvo-llm complete --settings FILE --system TEXT [--image F.jpg]... < user-text
//
// FILE is a settings document with its keys in plain text. Prints the answer; a provider's refusal prints
// its sentence and exits 1; any other failure exits 2.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "llm_providers/llm_providers.hpp"
#include "models/record.hpp"
#include "models/settings_records.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

int usage() {
    std::cerr << "usage: kelvo-llm complete --settings FILE --system TEXT [--image F.jpg]... < user-text\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "complete") return usage();
    std::string settings_file, system;
    std::vector<std::string> images;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return usage();
        const std::string& value = args[++i];
        if (args[i - 1] == "--settings") settings_file = value;
        else if (args[i - 1] == "--system") system = value;
        else if (args[i - 1] == "--image") images.push_back(value);
        else return usage();
    }
    if (settings_file.empty()) return usage();

    try {
        const auto settings = kelvo::models::model_validate<kelvo::models::Settings>(
            nlohmann::ordered_json::parse(read_file(settings_file)));
        std::vector<std::string> pictures;
        for (const auto& image : images) pictures.push_back(read_file(image));
        std::string user_text{std::istreambuf_iterator<char>(std::cin), {}};

        boost::asio::io_context loop;
        auto answer = boost::asio::co_spawn(
            loop, kelvo::llm_providers::complete(settings, system, std::move(user_text), std::move(pictures)),
            boost::asio::use_future);
        loop.run();
        std::cout << answer.get() << "\n";
        return 0;
    } catch (const kelvo::llm_providers::ProviderError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-llm: " << e.what() << "\n";
        return 2;
    }
}
