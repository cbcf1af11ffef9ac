#include "platform/gtk_desktop.hpp"

#include <gio/gio.h>

#include "platform/desktop_open.hpp"

namespace kelvo::shell::platform {

namespace {

struct BlockingJob {
    std::function<CommandResult()> job;
    Reply reply;
    CommandResult result;
};

}  // namespace

std::optional<std::string> GtkDesktop::open_in_browser(const std::string& url) { return platform::open_in_browser(url); }

std::optional<std::string> GtkDesktop::open_path(const std::string& path) { return platform::open_path(path); }

void GtkDesktop::run_blocking(std::function<CommandResult()> job, Reply reply) {
    auto* state = new BlockingJob{std::move(job), std::move(reply), {}};
    GTask* task = g_task_new(nullptr, nullptr, +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<BlockingJob*>(data);
        if (!g_task_propagate_boolean(G_TASK(result), nullptr)) {
            state->result = CommandResult::error("Background image task failed: the task was cancelled.");
        }
        state->reply(std::move(state->result));
        delete state;
    }, state);
    g_task_set_task_data(task, state, nullptr);
    g_task_run_in_thread(task, +[](GTask* task, gpointer, gpointer data, GCancellable*) {
        auto* state = static_cast<BlockingJob*>(data);
        try {
            state->result = state->job();
        } catch (const std::exception& e) {
            state->result = CommandResult::error(std::string("Background image task failed: ") + e.what());
        }
        g_task_return_boolean(task, TRUE);
    });
    g_object_unref(task);
}

}  // namespace kelvo::shell::platform
