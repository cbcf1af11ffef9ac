#pragma once
// Runs the engine program as a separate process for benchmarks that measure it from outside.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::bench {

struct Engine {
    pid_t pid = -1;
    int stdin_fd = -1;   // the life line: closing it ends the engine
    int stderr_fd = -1;  // -1 once a drain thread owns it
    int port = 0;
};

/// The engine a benchmark measures: KELVO_BENCH_ENGINE when set (another build, for a comparison in the same
/// minutes), else `built`.
const char* engine_program(const char* built);

/// Writes all of `data` to `fd`; false when the connection broke.
bool send_all(int fd, std::string_view data);

/// Starts `program` on a free loopback port with the parent watch on and its data in `data_dir`, and returns
/// once it serves. With `drain_log`, a thread keeps reading its standard error so a long run never blocks
/// on a full pipe. Throws std::runtime_error when it cannot start or ends before serving.
Engine spawn_engine(const char* program, const std::filesystem::path& data_dir, bool drain_log);

/// A field of /proc/<pid>/status in kB (VmRSS, VmHWM), or -1 when it is not there.
long status_kb(pid_t pid, const std::string& field);

/// Ends the engine by closing its life line and waits for it.
void stop_engine(Engine& engine);

/// Sends one GET /api/ on the keep-alive connection `fd` and reads its whole answer into `scratch`; true when
/// it answered 200.
bool probe(int fd, std::string& scratch);

/// A TCP_NODELAY connection to 127.0.0.1:`port`, or -1 when it is refused.
int connect_to(int port);

}  // namespace kelvo::bench
