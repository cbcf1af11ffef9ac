// kelvo-store: the store's operations from the command line, on the data folder the engine would use.
// For debugging and for checking files by hand; it refuses to run while an engine holds the folder.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "datadir/data_dir.hpp"
#include "errors/errors.hpp"
#include "llm_providers/assistants.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"

namespace {

using kelvo::store::Commit;
using kelvo::store::Json;
using kelvo::store::Store;

constexpr const char* kUsage =
    "usage: kelvo-store COMMAND [ARGS]\n"
    "  get-settings                    the settings, secrets in plain text\n"
    "  save-settings JSON              replace the settings\n"
    "  current-settings                the settings record, every field with its default\n"
    "  masked-settings                 the settings as the front end sees them\n"
    "  list-projects                   every project, newest first\n"
    "  all-projects                    every project, in stored order\n"
    "  get-project PID                 one project\n"
    "  save-project JSON               store a project under its \"id\"\n"
    "  patch-project PID JSON [CID]    replace members of a project or of one of its chapters\n"
    "  delete-project PID              remove a project\n"
    "The data folder is APP_DATA_DIR, else LOCALAPPDATA or APPDATA joined with KelvoVaduzStudioVaraveda,\n"
    "else ~/.kelvo-vaduz-studio-varaveda.\n";

struct UsageError : std::runtime_error {
    UsageError() : std::runtime_error(kUsage) {}
};

void print(const Json& value) { std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << "\n"; }

Json parse_arg(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw std::runtime_error(std::string("The argument is not valid JSON: ") + e.what());
    }
}

Commit run(Store& store, const std::vector<std::string>& args) {
    const std::string& cmd = args[0];
    auto need = [&](size_t lo, size_t hi) {
        if (args.size() - 1 < lo || args.size() - 1 > hi) throw UsageError();
    };
    if (cmd == "get-settings") {
        need(0, 0);
        print(store.get_settings());
        return {};
    }
    if (cmd == "current-settings" || cmd == "masked-settings") {
        need(0, 0);
        auto settings = kelvo::store::current_settings(store);
        print(cmd == "masked-settings" ? kelvo::store::_masked_settings(settings, kelvo::llm_providers::cli_available)
                                       : kelvo::models::model_dump(settings));
        return {};
    }
    if (cmd == "save-settings") {
        need(1, 1);
        return store.save_settings(parse_arg(args[1]));
    }
    if (cmd == "list-projects" || cmd == "all-projects") {
        need(0, 0);
        print(Json(cmd == "list-projects" ? store.list_projects() : store.all_projects()));
        return {};
    }
    if (cmd == "get-project") {
        need(1, 1);
        auto doc = store.get_project(args[1]);
        if (!doc) throw std::runtime_error("Project not found");
        print(*doc);
        return {};
    }
    if (cmd == "save-project") {
        need(1, 1);
        return store.save_project(parse_arg(args[1]));
    }
    if (cmd == "patch-project") {
        need(2, 3);
        if (args.size() == 4)
            return store.write_chapter(args[1], args[3], parse_arg(args[2]), kelvo::store::Stamp::keep);
        return store.patch_project(args[1], parse_arg(args[2]));
    }
    if (cmd == "delete-project") {
        need(1, 1);
        return store.delete_project(args[1]);
    }
    throw UsageError();
}

void print_error(const std::exception& e, int depth = 0) {
    std::cerr << (depth ? "  because: " : "kelvo-store: ") << e.what() << "\n";
    if (auto* invalid = dynamic_cast<const kelvo::ValidationError*>(&e)) {
        std::cerr << "  problems: " << kelvo::models::problem_list(*invalid).dump() << "\n";
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        print_error(inner, depth + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    try {
        const auto dir = kelvo::datadir::resolve();
        auto lock = kelvo::datadir::InstanceLock::try_acquire(dir);
        if (!lock) {
            std::cerr << "kelvo-store: an engine is using the data folder " << dir.string() << "; stop it first.\n";
            return 1;
        }
        boost::asio::io_context ctx;
        std::exception_ptr failure;
        {
            Store store(dir, ctx.get_executor());
            Commit commit = run(store, args);
            boost::asio::co_spawn(ctx, commit.durable(), [&](std::exception_ptr e) { failure = e; });
            ctx.run();
        }
        if (failure) std::rethrow_exception(failure);
        return 0;
    } catch (const UsageError& e) {
        std::cerr << e.what();
        return 2;
    } catch (const std::exception& e) {
        print_error(e);
        return 1;
    }
}
