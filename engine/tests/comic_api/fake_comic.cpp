// kelvo-fake-comic SCENARIO.json: a comic-library server, AniList and the release service (TLS, with a
// fake-Java release) on 127.0.0.1, for trying the engine's comic routes by hand. Prints the addresses and
// the environment the engine needs, then serves until its standard input closes.
//
// Scenario: {"suwayomi": {"fields": {"<operation>": <data>, ...}, "pages": <count>, "page_type": "image/jpeg",
//            "files": {"<path>": {"body": "...", "type": "image/png"}}},
//            "anilist": {"media": [...]}, "github": {"version": "v1"}}

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_suwayomi.hpp"
#include "fixtures.hpp"

int main(int argc, char** argv) {
    using Json = nlohmann::ordered_json;
    if (argc != 2) {
        std::cerr << "usage: kelvo-fake-comic SCENARIO.json\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const Json scenario = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!scenario.is_object()) {
        std::cerr << "kelvo-fake-comic: " << argv[1] << " is not a JSON object\n";
        return 2;
    }
    const Json none = Json::object();
    const Json& suwa = scenario.contains("suwayomi") ? scenario["suwayomi"] : none;

    kelvo::testing::FakeSuwayomi server;
    const Json fields = suwa.value("fields", Json::object());
    for (const auto& [field, data] : fields.items()) server.on_field(field, data);
    if (const int pages = suwa.value("pages", 0); pages > 0)
        server.chapter_pages(pages, suwa.value("page_type", std::string("image/jpeg")));
    const Json files = suwa.value("files", Json::object());
    for (const auto& [path, file] : files.items())
        server.peer().on("GET", path,
                         kelvo::testing::Reply::text(file.value("body", std::string()),
                                                     file.value("type", std::string("image/jpeg"))));

    kelvo::testing::FakeAniList anilist;
    if (scenario.contains("anilist")) anilist.answer_media(scenario["anilist"].value("media", Json::array()));

    kelvo::suwayomi_host::test::FakeGitHub github;
    if (scenario.contains("github")) {
        const std::string version = scenario["github"].value("version", std::string("v1"));
        github.publish(version, kelvo::suwayomi_host::test::make_archive(
                                    kelvo::suwayomi_host::test::release_members("Suwayomi-Server-" + version), false));
    }

    std::cout << "SUWAYOMI_URL=" << server.base_url() << "\n"
              << "KELVO_ANILIST_URL=" << anilist.base_url() << "\n"
              << "KELVO_GITHUB_URL=" << github.peer().base_url() << "\n"
              << "KELVO_CA_BUNDLE=" << github.peer().ca_file().string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
