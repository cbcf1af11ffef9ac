#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/image_header.hpp"
#include "scan/inspect_images.hpp"
#include "scan/natural_order.hpp"

namespace fs = std::filesystem;
using namespace kelvo::scan;

namespace {

const fs::path fixtures = fs::path(KELVO_SOURCE_DIR) / "shell/tests/fixtures/images";

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

std::string png_header(std::uint32_t w, std::uint32_t h) {
    std::string out = "\x89PNG\r\n\x1a\n" + bytes({0, 0, 0, 13}) + "IHDR";
    for (std::uint32_t v : {w, h}) out += bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)});
    return out + bytes({8, 2, 0, 0, 0, 0, 0, 0, 0});
}

Dimensions read(ImageFormat format, const std::string& data) {
    std::istringstream in(data);
    return read_dimensions(format, in);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelvo-scan-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& name, const std::string& data) const {
        fs::create_directories((path / name).parent_path());
        std::ofstream(path / name, std::ios::binary) << data;
        return path / name;
    }
};

std::vector<std::string> names(const std::vector<ImageInfo>& images) {
    std::vector<std::string> out;
    for (const auto& image : images) out.push_back(image.name);
    return out;
}

std::string error_of(const std::vector<std::string>& paths, bool recursive = true) {
    try {
        inspect_images(paths, recursive);
    } catch (const InspectError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(ImageHeader, ReadsTheSizeOfFilesWrittenByARealEncoder) {
    const std::pair<const char*, ImageFormat> cases[] = {
        {"sample.png", ImageFormat::png},   {"sample.jpg", ImageFormat::jpeg},
        {"sample.webp", ImageFormat::webp}, {"sample-lossless.webp", ImageFormat::webp},
        {"sample.gif", ImageFormat::gif},   {"sample.bmp", ImageFormat::bmp},
    };
    for (const auto& [name, format] : cases) {
        std::string data = slurp(fixtures / name);
        auto head = std::span(reinterpret_cast<const unsigned char*>(data.data()), std::min<std::size_t>(16, data.size()));
        EXPECT_EQ(guess_format(head), format) << name;
        EXPECT_EQ(read(format, data), (Dimensions{37, 23})) << name;
    }
}

TEST(ImageHeader, ReadsHeaderVariants) {
    const std::string riff = "RIFF" + bytes({0, 0, 0, 0}) + "WEBP";
    const std::tuple<const char*, ImageFormat, std::string, Dimensions> cases[] = {
        {"png", ImageFormat::png, png_header(1679, 937), {1679, 937}},
        {"gif87a", ImageFormat::gif, "GIF87a" + bytes({0x10, 0x01, 0x02, 0}), {272, 2}},
        {"bmp top-down", ImageFormat::bmp,
         "BM" + std::string(12, '\0') + bytes({40, 0, 0, 0, 5, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff}), {5, 3}},
        {"bmp core header", ImageFormat::bmp, "BM" + std::string(12, '\0') + bytes({12, 0, 0, 0, 7, 0, 9, 0}), {7, 9}},
        {"webp extended", ImageFormat::webp,
         riff + "VP8X" + bytes({10, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x0f, 0, 0x1f, 0, 0}), {4096, 32}},
        {"jpeg with fill bytes and a progressive frame", ImageFormat::jpeg,
         bytes({0xff, 0xd8, 0xff, 0xe1, 0, 4, 1, 2, 0xff, 0xff, 0xc2, 0, 11, 8, 0x01, 0x00, 0x02, 0x00}), {512, 256}},
    };
    for (const auto& [label, format, data, size] : cases) EXPECT_EQ(read(format, data), size) << label;
}

TEST(ImageHeader, RefusesBrokenHeaders) {
    const std::tuple<const char*, ImageFormat, std::string> cases[] = {
        {"empty png", ImageFormat::png, ""},
        {"png cut inside IHDR", ImageFormat::png, png_header(4, 4).substr(0, 20)},
        {"png without IHDR first", ImageFormat::png, "\x89PNG\r\n\x1a\n" + bytes({0, 0, 0, 13}) + "IDAT" + std::string(8, 'x')},
        {"jpeg scan before frame", ImageFormat::jpeg, bytes({0xff, 0xd8, 0xff, 0xda, 0, 2})},
        {"jpeg segment length below 2", ImageFormat::jpeg, bytes({0xff, 0xd8, 0xff, 0xe0, 0, 1})},
        {"jpeg segment longer than the file", ImageFormat::jpeg, bytes({0xff, 0xd8, 0xff, 0xe0, 0x40, 0})},
        {"webp unknown chunk", ImageFormat::webp, "RIFF" + bytes({0, 0, 0, 0}) + "WEBPXXXX" + std::string(8, '\0')},
        {"bmp negative width", ImageFormat::bmp,
         "BM" + std::string(12, '\0') + bytes({40, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0})},
        {"gif that is a png", ImageFormat::gif, png_header(1, 1)},
    };
    for (const auto& [label, format, data] : cases) EXPECT_THROW(read(format, data), ImageHeaderError) << label;
}

TEST(NaturalOrder, OrdersNamesAsPeopleCount) {
    const std::pair<const char*, const char*> before[] = {
        {"page2", "page10"},  {"page2", "page02"}, {"page7", "page07"}, {"Page1", "page2"},
        {"a", "ab"},          {"Ab", "ab"},        {"a/b/z", "a/c/a"},  {"x9", "x:"},
        {"file0", "file00"},  {"é", "éa"},
    };
    for (const auto& [a, b] : before) {
        EXPECT_TRUE(natural_less(a, b)) << a << " < " << b;
        EXPECT_FALSE(natural_less(b, a)) << b << " !< " << a;
    }
    std::vector<std::string> files = {"/d/page10.png", "/d/page02.png", "/d/Page1.png", "/d/page2.png"};
    std::sort(files.begin(), files.end(), natural_less);
    EXPECT_EQ(files, (std::vector<std::string>{"/d/Page1.png", "/d/page2.png", "/d/page02.png", "/d/page10.png"}));
}

TEST(NaturalOrder, IsAStrictWeakOrder) {
    std::mt19937 random(20261216);
    const std::string alphabet = "0019aAbB./:";
    std::vector<std::string> texts = {""};
    for (int i = 0; i < 70; ++i) {
        std::string text;
        for (int k = std::uniform_int_distribution(0, 6)(random); k > 0; --k) {
            text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        }
        texts.push_back(text);
    }
    auto equivalent = [](const std::string& a, const std::string& b) { return !natural_less(a, b) && !natural_less(b, a); };
    for (const auto& a : texts) {
        ASSERT_FALSE(natural_less(a, a)) << a;
        for (const auto& b : texts) {
            ASSERT_FALSE(natural_less(a, b) && natural_less(b, a)) << a << " / " << b;
            for (const auto& c : texts) {
                if (natural_less(a, b) && natural_less(b, c)) {
                    ASSERT_TRUE(natural_less(a, c)) << a << " " << b << " " << c;
                }
                if (equivalent(a, b) && equivalent(b, c)) {
                    ASSERT_TRUE(equivalent(a, c)) << a << " " << b << " " << c;
                }
            }
        }
    }
}

TEST(InspectImages, ListsImagesInNaturalOrderWithTheirSizes) {
    TempDir dir;
    dir.write("page10.png", png_header(10, 1));
    dir.write("page02.png", png_header(2, 20));
    dir.write("Page1.png", png_header(1, 10));
    dir.write("page2.png", png_header(2, 2));
    dir.write("notes.txt", "not an image");
    dir.write("sub/deep.gif", slurp(fixtures / "sample.gif"));
    auto images = inspect_images({dir.path.string()}, true);
    ASSERT_EQ(names(images), (std::vector<std::string>{"Page1.png", "page2.png", "page02.png", "page10.png", "deep.gif"}));
    EXPECT_EQ(images[2].width, 2u);
    EXPECT_EQ(images[2].height, 20u);
    EXPECT_EQ(images[2].file_size, png_header(2, 20).size());
    EXPECT_EQ(images[2].path, fs::canonical(dir.path / "page02.png").string());
    EXPECT_EQ(images[4].extension, "gif");
    EXPECT_EQ(names(inspect_images({dir.path.string()}, false)).size(), 4u);

    EXPECT_EQ(to_json({images[0]}), R"([{"path":")" + images[0].path +
                                         R"(","name":"Page1.png","extension":"png","width":1,"height":10,"fileSize":33}])");
}

TEST(InspectImages, ReportsEachFileOnceAndDoesNotFollowLinksInside) {
    TempDir dir;
    fs::path real = dir.write("real/one.PNG", png_header(3, 3));
    fs::create_directory_symlink(dir.path / "real", dir.path / "alias");
    fs::create_symlink(real, dir.path / "real/link.png");
    auto images = inspect_images({real.string(), (dir.path / "alias").string(), (dir.path / "real").string()}, true);
    ASSERT_EQ(names(images), std::vector<std::string>{"one.PNG"});
    EXPECT_EQ(images[0].extension, "png");
    EXPECT_TRUE(inspect_images({dir.write("a.txt", "x").string()}, true).empty());
}

TEST(InspectImages, KeepsTheFileExtensionAndReadsByContent) {
    TempDir dir;
    fs::path disguised = dir.write("photo.png", slurp(fixtures / "sample.jpg"));
    auto images = inspect_images({disguised.string()}, true);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].extension, "png");
    EXPECT_EQ(images[0].width, 37u);
}

TEST(InspectImages, FailsWholeWithOneSentence) {
    TempDir dir;
    fs::path good = dir.write("good.png", png_header(1, 1));
    fs::path empty = dir.write("empty.png", "");
    fs::path zero = dir.write("zero.png", png_header(0, 0));
    fs::path missing = dir.path / "missing.png";
    fs::path canonical = fs::canonical(dir.path);
    EXPECT_EQ(error_of({good.string(), missing.string()}), "Input path does not exist: " + missing.string());
    EXPECT_EQ(error_of({empty.string()}).rfind("Could not read dimensions from '" + (canonical / "empty.png").string() + "': ", 0), 0u);
    EXPECT_EQ(error_of({zero.string()}), "Image has invalid zero dimensions: " + (canonical / "zero.png").string());
}
