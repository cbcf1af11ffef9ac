#pragma once
// Fake assistant programs for tests: a shell script that records its arguments, standard input and working
// folder, and answers what the test put in its folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvo::testing {

class FakeAssistant {
public:
    /// Writes `dir`/`name` (executable) and keeps its records in `dir`/`name`.d/.
    FakeAssistant(const std::filesystem::path& dir, const std::string& name)
        : program_(dir / name), records_(dir / (name + ".d")) {
        std::filesystem::remove_all(records_);
        std::filesystem::create_directories(records_);
        const std::string d = records_.string();
        std::ofstream(program_) << "#!/bin/sh\n"
                                   "d='" << d << "'\n"
                                   "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
                                   "pwd > \"$d/cwd\"\n"
                                   "cat > \"$d/stdin\"\n"
                                   "out=''; prev=''\n"
                                   "for a in \"$@\"; do [ \"$prev\" = '-o' ] && out=\"$a\"; prev=\"$a\"; done\n"
                                   "[ -n \"$out\" ] && [ -f \"$d/answer\" ] && cp \"$d/answer\" \"$out\"\n"
                                   "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
                                   "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
                                   "if [ -f \"$d/hang\" ]; then sleep 600 & echo $! > \"$d/bgpid\"; sleep 600; fi\n"
                                   "[ -f \"$d/code\" ] && exit \"$(cat \"$d/code\")\"\n"
                                   "exit 0\n";
        ::chmod(program_.c_str(), 0755);
    }

    const std::filesystem::path& path() const { return program_; }

    /// What the next runs print, write to the -o file, exit with, or whether they hang.
    void prints(const std::string& out) { write("stdout", out); }
    void prints_error(const std::string& err) { write("stderr", err); }
    void answers_in_file(const std::string& text) { write("answer", text); }
    void exits(int code) { write("code", std::to_string(code)); }
    void hangs() { write("hang", ""); }

    /// The arguments of the last run (without the program).
    std::vector<std::string> argv() const {
        std::string all = read("argv");
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }
    std::string stdin_text() const { return read("stdin"); }
    std::string cwd() const {
        std::string c = read("cwd");
        if (!c.empty() && c.back() == '\n') c.pop_back();
        return c;
    }
    std::string read(const std::string& file) const {
        std::ifstream in(records_ / file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    void write(const std::string& file, const std::string& text) {
        std::ofstream(records_ / file, std::ios::binary) << text;
    }
    std::filesystem::path program_;
    std::filesystem::path records_;
};

}  // namespace kelvo::testing
