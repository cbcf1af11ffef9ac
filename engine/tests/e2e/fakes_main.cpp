// kelvo-e2e-fakes: the outside services of the end-to-end run, on 127.0.0.1, until killed.
//
//   kelvo-e2e-fakes --log-dir DIR [--account EMAIL:PASSWORD]...
//
// Serves three fakes, each on its own ephemeral port (see fakes.hpp for what each answers):
//   signin  the sign-in service's local emulator (REACT_APP_FIREBASE_AUTH_EMULATOR); POST /emulator/verify
//           {"email"} marks an address verified
//   cloud   the studio's cloud service (VARAVEDA_CLOUD_API_URL, with VARAVEDA_EMULATORS=1)
//   speech  the Edge online voices over TLS (KELVO_EDGE_SPEECH_URL, KELVO_EDGE_VOICES_URL), whose test-time
//           certificate authority is written to DIR/ca.pem (KELVO_CA_BUNDLE)
// Each --account is made beforehand, already verified. DIR is created when missing; each request a fake
// receives becomes one JSON line in DIR/signin.jsonl, DIR/cloud.jsonl or DIR/speech.jsonl. Once all three
// serve, one JSON line with their addresses goes to standard output and to DIR/addresses.json:
//   {"signin":"http://127.0.0.1:P","cloud":"http://127.0.0.1:Q","speech":"wss://127.0.0.1:R/...",
//    "voices":"https://127.0.0.1:R/...","ca_file":"DIR/ca.pem","log_dir":"DIR","pid":N}
// SIGTERM or SIGINT stops it (exit status 0); so does the end of the process that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "process/process.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

int usage(const char* why) {
    std::cerr << "kelvo-e2e-fakes: " << why << "\nusage: kelvo-e2e-fakes --log-dir DIR [--account EMAIL:PASSWORD]...\n";
    return 2;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    fs::path log_dir;
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
        const std::string value = argv[++i];
        if (arg == "--log-dir") {
            log_dir = value;
        } else if (arg == "--account") {
            const auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0) return usage("--account takes EMAIL:PASSWORD");
            accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (log_dir.empty()) return usage("--log-dir is required");

    // The stop signals are taken by sigwait below, never by a handler; threads started later inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A run that dies without stopping the fakes leaves none behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    kelvo::process::ignore_sigpipe();

    try {
        fs::create_directories(log_dir);
        log_dir = fs::absolute(log_dir);
        kelvo::e2e::Accounts known;
        for (const auto& [email, password] : accounts) known.add(email, password, true);
        kelvo::e2e::SignInFake signin(known, log_dir / "signin.jsonl");
        kelvo::e2e::CloudFake cloud(known, log_dir / "cloud.jsonl");
        kelvo::e2e::SpeechFake speech(log_dir / "speech.jsonl");
        write_file(log_dir / "ca.pem", speech.ca_pem());

        const Json addresses{{"signin", signin.base_url()},
                             {"cloud", cloud.base_url()},
                             {"speech", speech.speech_url()},
                             {"voices", speech.voices_url()},
                             {"ca_file", (log_dir / "ca.pem").string()},
                             {"log_dir", log_dir.string()},
                             {"pid", static_cast<long>(::getpid())}};
        write_file(log_dir / "addresses.json", addresses.dump() + "\n");
        std::cout << addresses.dump() << std::endl;

        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::cerr << "kelvo-e2e-fakes: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
