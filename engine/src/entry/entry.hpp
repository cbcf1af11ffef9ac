#pragma once
// The engine program's start and life: data-folder lock, application assembly, the parent watch, the port,
// start-up work, then serving on 127.0.0.1 until interrupted.

#include <optional>
#include <string_view>

namespace kelvo::entry {

/// Reads a port setting as a decimal whole number: surrounding white space, one sign and single "_" between
/// digits are accepted. Nothing when the text is not such a number (an empty text included). The range is
/// not checked here: a number that is no valid port fails when the server binds.
std::optional<long long> parse_port(std::string_view text);

/// Runs the engine; returns the process exit code: 0 after an interrupt or a termination request (SIGINT,
/// SIGTERM), 1 when loading fails, the port is not a number or cannot be bound, 3 when start-up work fails.
/// With KRS_PARENT_WATCH "1" the process ends with code 0 as soon as standard input reaches its end. The
/// process is not dumpable: other processes of the user cannot read its memory.
int run();

}  // namespace kelvo::entry
