// The panel upload budget and the analysis and script requests, with real image files and a fake service.
#include <vips/vips.h>

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cloud_client/cloud_client.hpp"
#include "cloud_client/upload.hpp"
#include "errors/errors.hpp"
#include "imaging/codec.hpp"
#include "local_secrets/local_secrets.hpp"
#include "models/project_records.hpp"
#include "models/settings_records.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = kelvo::cloud_client;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;
using kelvo::HttpError;
using kelvo::imaging::Image;
using kelvo::testing::FakePeer;
using kelvo::testing::Reply;

// Panels of 1100 x 1100 noise (about 1.34 M Base64 characters each at quality 90, 1.03 M at 80) that
// together pass the budget at quality 90 and fit it at 80.
constexpr unsigned kNoisePanels = 20;

constexpr const char* kCount = "400 A cloud chapter must contain between 1 and 200 cut panels.";
constexpr const char* kFormat = "400 Use PNG, JPEG or WebP cut panels up to 64 megapixels each.";
constexpr const char* kUnprepared = "400 A panel could not be prepared for cloud analysis. Check the image file.";
constexpr const char* kTooLarge =
    "413 This chapter is still too large after upload optimization. Split it into smaller chapters; no analysis "
    "was submitted.";

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32(out.data() + start, out.size() - start) ^ 0xFFFFFFFFu);
}

// A PNG whose header claims width × height, with image data that cannot be decoded.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", Bytes{0x78, 0x9C, 0x01, 0x02});
    put_chunk(png, "IEND", {});
    return png;
}

Bytes png_of(const Image& image) { return kelvo::imaging::encode_png(image); }

// A valid 16 × 16 PNG grown to exactly `size` bytes by a private chunk that decoders skip.
Bytes padded_png(std::size_t size) {
    Bytes png = png_of(Image(16, 16, 3, 90));
    const Bytes end(png.end() - 12, png.end());
    png.resize(png.size() - 12);
    const std::size_t pad = size - png.size() - 12 - 12;
    put_chunk(png, "kvPd", Bytes(pad, 0x5A));
    png.insert(png.end(), end.begin(), end.end());
    EXPECT_EQ(png.size(), size);
    return png;
}

Image noise(int width, int height, unsigned seed) {
    Image image(width, height, 3);
    std::mt19937 random(seed);
    for (auto& sample : image.data) sample = static_cast<std::uint8_t>(random());
    return image;
}

// An RGBA PNG whose every pixel is (200, 60, 30) and fully transparent.
Bytes transparent_png() {
    kelvo::imaging::ensure_started();
    std::vector<std::uint8_t> rgba(16 * 16 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 200, rgba[i + 1] = 60, rgba[i + 2] = 30, rgba[i + 3] = 0;
    VipsImage* image = vips_image_new_from_memory_copy(rgba.data(), rgba.size(), 16, 16, 4, VIPS_FORMAT_UCHAR);
    image->Type = VIPS_INTERPRETATION_sRGB;
    void* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vips_pngsave_buffer(image, &buf, &len, nullptr), 0);
    g_object_unref(image);
    Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

Bytes fixture(const char* name) {
    std::ifstream in(fs::path(KELVO_SOURCE_DIR) / "common/tests/imaging/fixtures" / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes decode_base64(const std::string& text) {
    std::string out;
    EXPECT_TRUE(kelvo::local_secrets::base64_decode(text, out));
    return Bytes(out.begin(), out.end());
}

// The first luminance quantiser and the first component's sampling factors of a baseline JPEG.
std::pair<int, int> jpeg_quantiser_and_sampling(const Bytes& jpeg) {
    int quantiser = -1, sampling = -1;
    for (std::size_t at = 2; at + 4 < jpeg.size();) {
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = jpeg[at + 2] << 8 | jpeg[at + 3];
        if (marker == 0xDB && quantiser < 0) quantiser = jpeg[at + 5];
        if (marker == 0xC0 || marker == 0xC2) sampling = jpeg[at + 11];
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    return {quantiser, sampling};
}

class Upload : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir.path() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // Forces a chapter onto the re-encoding path by its size alone.
    fs::path oversized() {
        if (big.empty()) big = write("big.png", padded_png(8'388'609));
        return big;
    }

    std::variant<std::vector<std::string>, HttpError> upload(const std::vector<fs::path>& files) {
        Json panels = Json::array();
        for (const auto& file : files) panels.push_back({{"file_path", file.string()}, {"order", 1}, {"context", Json::array()}});
        boost::asio::io_context loop;
        auto done = boost::asio::co_spawn(loop, cloud::upload_panels(panels, pool), boost::asio::use_future);
        loop.run();
        try {
            return done.get();
        } catch (const HttpError& e) {
            return e;
        }
    }
    static std::string outcome(const std::variant<std::vector<std::string>, HttpError>& o) {
        if (auto* e = std::get_if<HttpError>(&o)) return std::to_string(e->status()) + " " + e->detail();
        return "ok";
    }

    kelvo::testing::TempDir dir;
    fs::path big;
    boost::asio::thread_pool pool{4};
};

TEST_F(Upload, StoredFilesGoAsTheyAreWhileSizesFit) {
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;
        bool as_stored;
    };
    const Case cases[] = {
        {"four files that make the budget exactly", {4'521'984, 4'521'984, 4'521'984, 4'521'984}, true},
        {"one byte more", {4'521'984, 4'521'984, 4'521'984, 4'521'985}, false},
        {"one file at the per-file limit", {8'388'608}, true},
        {"one file over it", {8'388'609}, false},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> files;
        std::vector<Bytes> contents;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            contents.push_back(padded_png(c.sizes[i]));
            files.push_back(write("p" + std::to_string(i) + ".png", contents.back()));
        }
        const auto result = upload(files);
        ASSERT_EQ(outcome(result), "ok") << c.name;
        const auto& texts = std::get<0>(result);
        ASSERT_EQ(texts.size(), files.size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            total += texts[i].size();
            if (c.as_stored) {
                EXPECT_EQ(decode_base64(texts[i]), contents[i]) << c.name;
            } else {
                EXPECT_TRUE(texts[i].starts_with("/9j/")) << c.name;  // a JPEG
            }
        }
        if (c.name == "four files that make the budget exactly") {
            EXPECT_EQ(total, 24'117'248u);
        }
        if (c.name == "one file at the per-file limit") {
            EXPECT_EQ(total, 11'184'812u);
        }
    }
}

TEST_F(Upload, RefusalsNameTheFirstFailingPanel) {
    const fs::path gif = write("a.gif", fixture("anim.gif"));
    const fs::path bmp = write("a.bmp", fixture("rgb24.bmp"));
    const fs::path text = write("notes.png", Bytes{'h', 'e', 'l', 'l', 'o'});
    const fs::path missing = dir.path() / "missing.png";
    const fs::path too_wide = write("wide.png", png_header_only(8001, 8000));
    const fs::path at_limit = write("limit.png", png_header_only(8000, 8000));
    const fs::path bomb = write("bomb.png", png_header_only(13'378, 13'378));
    const fs::path ok = write("ok.png", png_of(Image(20, 30, 3, 40)));
    std::vector<fs::path> two_hundred(200, ok), too_many(201, missing);
    struct Case {
        std::string name;
        std::vector<fs::path> files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no panel", {}, kCount},
        {"201 panels, before any file is read", too_many, kCount},
        {"200 panels", two_hundred, "ok"},
        {"GIF and BMP as stored", {gif, bmp, text}, "ok"},
        {"GIF re-encoded", {ok, gif, oversized()}, kFormat},
        {"BMP re-encoded", {bmp, oversized()}, kFormat},
        {"8001 x 8000", {too_wide, oversized()}, kFormat},
        // Past the pixel test, the broken data is the panel's fault.
        {"8000 x 8000 with broken data", {at_limit, oversized()}, kUnprepared},
        {"over the decoder's guard", {bomb, oversized()}, kUnprepared},
        {"not a picture", {text, oversized()}, kUnprepared},
        {"missing file as stored", {ok, missing}, kUnprepared},
        {"missing file re-encoded", {missing, oversized()}, kUnprepared},
        {"the earlier panel decides", {text, gif, oversized()}, kUnprepared},
        {"the earlier panel decides, the other way", {gif, text, oversized()}, kFormat},
        // Sizes are read before any pass, so a missing file is found first.
        {"a missing file before any pass", {gif, missing, oversized()}, kUnprepared},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(upload(c.files)), c.expected) << c.name;
}

// Run alone (as CTest runs each test), this is the process's first image work.
TEST_F(Upload, AMissingPanelIsRefusedBeforeAnyPictureWasDecoded) {
    EXPECT_EQ(outcome(upload({dir.path() / "missing.png"})), kUnprepared);
}

TEST_F(Upload, ReencodedPanelsAreUprightOpaqueFittedAnd420) {
    const fs::path rotated = write("rotated.jpg", fixture("exif_rotated.jpg"));
    const fs::path transparent = write("transparent.png", transparent_png());
    const fs::path wide = write("wide.png", png_of(Image(2000, 1000, 3, 128)));
    const fs::path tall = write("tall.png", png_of(Image(1000, 3000, 3, 128)));
    const auto result = upload({rotated, transparent, wide, tall, oversized()});
    ASSERT_EQ(outcome(result), "ok");
    const auto& texts = std::get<0>(result);

    const Image upright = kelvo::imaging::decode_rgb(decode_base64(texts[0]));
    ASSERT_EQ(upright.width, 2);
    ASSERT_EQ(upright.height, 4);
    EXPECT_LT(upright.at(0, 0), 60);     // the black half is on top after turning
    EXPECT_GT(upright.at(0, 3), 200);

    // Alpha is dropped, not blended: the colour stored under it shows.
    const Image opaque = kelvo::imaging::decode_rgb(decode_base64(texts[1]));
    EXPECT_NEAR(opaque.at(8, 8, 0), 200, 8);
    EXPECT_NEAR(opaque.at(8, 8, 1), 60, 8);
    EXPECT_NEAR(opaque.at(8, 8, 2), 30, 8);

    const Image fitted_wide = kelvo::imaging::decode_rgb(decode_base64(texts[2]));
    EXPECT_EQ(std::make_pair(fitted_wide.width, fitted_wide.height), std::make_pair(1100, 550));
    const Image fitted_tall = kelvo::imaging::decode_rgb(decode_base64(texts[3]));
    EXPECT_EQ(std::make_pair(fitted_tall.width, fitted_tall.height), std::make_pair(367, 1100));

    // The first pass: quality 90 (luminance DC quantiser 3) with 4:2:0 chroma (sampling 2 × 2).
    const auto [quantiser, sampling] = jpeg_quantiser_and_sampling(decode_base64(texts[2]));
    EXPECT_EQ(quantiser, 3);
    EXPECT_EQ(sampling, 0x22);
}

TEST_F(Upload, TheFirstPassThatFitsIsSent) {
    // Noise compresses poorly: over the budget at quality 90, within it at 80.
    const std::vector<fs::path> files(kNoisePanels, write("noise.png", png_of(noise(1100, 1100, 1))));
    const auto result = upload(files);
    ASSERT_EQ(outcome(result), "ok");
    const auto& texts = std::get<0>(result);
    std::size_t total = 0;
    for (const auto& text : texts) {
        total += text.size();
        const Bytes jpeg = decode_base64(text);
        EXPECT_EQ(jpeg_quantiser_and_sampling(jpeg), std::make_pair(6, 0x22));  // quality 80
        const Image image = kelvo::imaging::decode_rgb(jpeg);
        EXPECT_LE(std::max(image.width, image.height), 1100);
    }
    EXPECT_LE(total, static_cast<std::size_t>(cloud::UPLOAD_BUDGET));

    // At the last pass (768, 80) such a panel still takes about 0.5 M characters: 50 fit no pass.
    const std::vector<fs::path> many(50, write("small-noise.png", png_of(noise(768, 768, 2))));
    EXPECT_EQ(outcome(upload(many)), kTooLarge);
}

TEST(FittedSize, LimitingSideBecomesTheEdgeAndTheOtherKeepsTheClosestRatio) {
    struct Case {
        int width, height, edge;
        cloud::Size expected;
    };
    const Case cases[] = {
        {1100, 1100, 1100, {1100, 1100}}, {800, 300, 1100, {800, 300}},   {2000, 1000, 1100, {1100, 550}},
        {1000, 3000, 1100, {367, 1100}},  {1600, 2400, 1100, {733, 1100}}, {800, 1200, 768, {512, 768}},
        {1101, 1, 1100, {1100, 1}},       {5000, 3, 1100, {1100, 1}},      {3, 5000, 1100, {1, 1100}},
        {1200, 100, 1100, {1100, 92}},    {901, 900, 900, {900, 899}},
    };
    for (const auto& c : cases) {
        const cloud::Size got = cloud::fitted_size(c.width, c.height, c.edge);
        EXPECT_EQ(got.width, c.expected.width) << c.width << "x" << c.height << " in " << c.edge;
        EXPECT_EQ(got.height, c.expected.height) << c.width << "x" << c.height << " in " << c.edge;
    }
}

// ---- Requests

class Requests : public Upload {
protected:
    void SetUp() override {
        ::setenv("VARAVEDA_EMULATORS", "1", 1);
        ::setenv("VARAVEDA_CLOUD_API_URL", peer.base_url().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VARAVEDA_EMULATORS");
        ::unsetenv("VARAVEDA_CLOUD_API_URL");
    }

    template <class T>
    std::variant<T, std::string> run(boost::asio::awaitable<T> task) {
        boost::asio::io_context loop;
        auto done = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
        loop.run();
        try {
            return done.get();
        } catch (const HttpError& e) {
            return std::to_string(e.status()) + " " + e.detail();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    FakePeer peer;
};

kelvo::models::Settings settings_for(const std::string& provider) {
    kelvo::models::Settings s;
    s.llm_provider = provider;
    s.llm_model = "m";
    s.gemini_api_key = "g-key";
    s.openai_api_key = "o-key";
    s.ollama_api_key = "ol-key";
    s.ollama_base_url = "https://ollama.example";
    return s;
}

TEST_F(Requests, ModelChoiceTakesTheChosenProvidersKey) {
    const std::pair<std::string, std::string> cases[] = {
        {"gemini", R"({"provider":"gemini","model":"m","api_key":"g-key"})"},
        {"ollama", R"({"provider":"ollama","model":"m","api_key":"ol-key"})"},
        {"claude_code", R"({"provider":"claude_code","model":"m","api_key":""})"},
        {"Gemini", R"({"provider":"Gemini","model":"m","api_key":""})"},
    };
    for (const auto& [provider, expected] : cases) EXPECT_EQ(cloud::model_choice(settings_for(provider)).dump(), expected);
}

TEST_F(Requests, AnalysisSendsTheChoiceThenPanelsReceiptAndFlag) {
    peer.on("POST", "/analysis", Reply::json(R"({"receipt_id":"r","z":1})"));
    const Bytes png = png_of(Image(4, 4, 3, 7));
    const fs::path file = write("p.png", png);
    Json panels = Json::array({{{"file_path", file.string()}, {"order", 1}, {"context", Json::array()}},
                               {{"file_path", file.string()}, {"order", 2}, {"context", Json::array()}}});
    auto reply = run(cloud::analyze(settings_for("openai"), panels, "r-prev", "Bearer t", true));
    ASSERT_EQ(reply.index(), 0u) << std::get<1>(reply);
    EXPECT_EQ(std::get<0>(reply).dump(), R"({"receipt_id":"r","z":1})");
    const std::string b64 = kelvo::local_secrets::base64_encode(std::string(png.begin(), png.end()));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].body, R"({"provider":"openai","model":"m","api_key":"o-key","panels":[")" + b64 + R"(",")" +
                                           b64 + R"("],"previous_receipt":"r-prev","regenerate":true})");

    // A chapter that cannot be uploaded sends nothing.
    peer.clear_requests();
    Json too_many = Json::array();
    for (int i = 0; i < 201; ++i) too_many.push_back(panels[0]);
    EXPECT_EQ(std::get<1>(run(cloud::analyze(settings_for("gemini"), too_many, "", "Bearer t"))), kCount);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Requests, ScriptSendsTheChaptersReceiptAndKeys) {
    kelvo::models::Chapter chapter;
    chapter.number = 7;
    chapter.analysis_source = "r-7";
    chapter.cloud_panel_keys = {"a", "b"};
    peer.on("POST", "/script", std::vector<Reply>{Reply::json(R"({"segments":[{"panel_order":1,"text":"x"}],"n":1})"),
                                                  Reply::json(R"({"lines":[]})"), Reply::json(R"([1])")});
    auto segments = run(cloud::script(settings_for("gemini"), chapter, "Bearer t"));
    ASSERT_EQ(segments.index(), 0u) << std::get<1>(segments);
    EXPECT_EQ(std::get<0>(segments).dump(), R"([{"panel_order":1,"text":"x"}])");
    EXPECT_EQ(peer.requests().at(0).body,
              R"({"provider":"gemini","model":"m","api_key":"g-key","receipt_id":"r-7","panel_keys":["a","b"],"chapter_number":7})");
    const std::string unexpected = "The cloud service sent a reply in an unexpected form.";
    EXPECT_EQ(std::get<1>(run(cloud::script(settings_for("gemini"), chapter, "Bearer t"))), unexpected);
    EXPECT_EQ(std::get<1>(run(cloud::script(settings_for("gemini"), chapter, "Bearer t"))), unexpected);

    peer.clear_requests();
    chapter.cloud_panel_keys.clear();
    EXPECT_EQ(std::get<1>(run(cloud::script(settings_for("gemini"), chapter, "Bearer t"))),
              "400 Analyze this chapter with your cloud account before generating narration.");
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
