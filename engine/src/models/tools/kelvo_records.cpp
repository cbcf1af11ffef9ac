// kelvo-records TYPE [--exclude-unset|--exclude-none]: builds the record type TYPE from the JSON object on
// standard input and prints its dump, or prints the list of problems and exits with status 1.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace {

int usage() {
    std::cerr << "usage: kelvo-records TYPE [--exclude-unset|--exclude-none] < input.json\n";
    return 2;
}

std::string pretty(const kelvo::models::Json& value) {
    return value.dump(2, ' ', false, kelvo::models::Json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
    kelvo::models::DumpOptions options;
    std::string type_name;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--exclude-unset") options.exclude_unset = true;
        else if (arg == "--exclude-none") options.exclude_none = true;
        else if (arg.starts_with("-") || !type_name.empty()) return usage();
        else type_name = arg;
    }
    if (type_name.empty()) return usage();

    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    kelvo::models::Json input;
    try {
        input = kelvo::models::Json::parse(text);
    } catch (const kelvo::models::Json::parse_error& error) {
        std::cerr << "The input is not JSON: " << error.what() << '\n';
        return 2;
    }
    try {
        std::cout << pretty(kelvo::models::validate_and_dump(type_name, input, options)) << '\n';
        return 0;
    } catch (const kelvo::ValidationError& error) {
        std::cout << pretty(kelvo::models::problem_list(error)) << '\n';
        return 1;
    } catch (const std::out_of_range& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
}
