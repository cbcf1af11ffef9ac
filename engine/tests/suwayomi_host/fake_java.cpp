// Stands in for the Java runtime of a library server release. Packed as jre/bin/java in test archives, it
// prints its arguments, then serves the few GraphQL documents the host sends on the port its arguments
// name. A file "mode" beside it changes its behaviour: "exit" ends it at once, "silent" makes it never
// answer, "ignore-term" makes it ignore SIGTERM, "refuse-repo" answers repository requests with an error.
// It writes its pid to <rootDir>/java.pid and one line per request to <rootDir>/graphql.log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string property(int argc, char** argv, const std::string& key) {
    std::string prefix = "-Dsuwayomi.tachidesk.config.server." + key + "=";
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::string(argv[i]).substr(prefix.size());
    return "";
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string json_string_after(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
}

void answer(int fd, int status, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string all = head + body;
    (void)!::write(fd, all.data(), all.size());
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) std::cout << "arg " << i << ": " << argv[i] << "\n";
    std::cout.flush();
    const std::string mode = read_all(std::filesystem::path(argv[0]).parent_path() / "mode");
    const std::filesystem::path root = property(argc, argv, "rootDir");
    std::ofstream(root / "java.pid") << ::getpid();
    if (mode.find("exit") != std::string::npos) {
        std::cout << "Starting the library\n\n   \nFatal: could not boot\r\n";
        return 3;
    }
    if (mode.find("ignore-term") != std::string::npos) ::signal(SIGTERM, SIG_IGN);
    if (mode.find("silent") != std::string::npos) {
        for (;;) ::pause();
    }
    int port = std::atoi(property(argc, argv, "port").c_str());
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 16) != 0) {
        std::perror("bind");
        return 4;
    }
    std::cout << "listening on " << port << std::endl;
    const std::string version = std::filesystem::current_path().filename().string();
    std::vector<std::string> stores;
    for (;;) {
        int fd = ::accept(server, nullptr, nullptr);
        if (fd < 0) continue;
        std::string request;
        char buffer[4096];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || request.size() < need) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            auto end = request.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                auto at = request.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
                need = end + 4 + length;
            }
        }
        std::string body = request.substr(std::min(request.size(), request.find("\r\n\r\n") + 4));
        // Each line is written through before the answer leaves, so a client that has its answer finds its line.
        std::ofstream log(root / "graphql.log", std::ios::app);
        log << std::unitbuf;
        bool refuse = mode.find("refuse-repo") != std::string::npos;
        if (body.find("aboutServer") != std::string::npos) {
            log << "about\n";
            answer(fd, 200, R"({"data":{"aboutServer":{"name":"Suwayomi","version":")" + version +
                                R"(","buildType":"Stable"}}})");
        } else if (refuse && body.find("xtension") != std::string::npos) {
            log << "refused\n";
            answer(fd, 200, R"({"data":null,"errors":[{"message":"repository unavailable"}]})");
        } else if (body.find("extensionStores") != std::string::npos) {
            log << "stores\n";
            std::string nodes;
            for (const auto& s : stores) nodes += std::string(nodes.empty() ? "" : ",") + R"({"indexUrl":")" + s + R"(","name":"r"})";
            answer(fd, 200, R"({"data":{"extensionStores":{"nodes":[)" + nodes + "]}}}");
        } else if (body.find("addExtensionStore") != std::string::npos) {
            std::string url = json_string_after(body, "url");
            log << "add " << url << "\n";
            stores.push_back(url);
            answer(fd, 200, R"({"data":{"addExtensionStore":{"clientMutationId":null}}})");
        } else if (body.find("fetchExtensions") != std::string::npos) {
            log << "extensions\n";
            answer(fd, 200, R"({"data":{"fetchExtensions":{"extensions":[]}}})");
        } else {
            answer(fd, 400, R"({"errors":[{"message":"unknown document"}]})");
        }
        // The client closes first, so this port keeps no TIME_WAIT and is free again once the server ends.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }
}
