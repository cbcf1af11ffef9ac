#include "export_service/pdf_images.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string_view>

#include "imaging/codec.hpp"
#include "imaging/png_stream.hpp"

namespace kelvo::export_service {

namespace {

// A stand-in's object is Cairo's image dictionary around the few bytes of its JPEG data.
constexpr std::size_t STAND_IN_MAX = 1024;

std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("The PDF could not be written: a picture could not be compressed.");
    out.resize(size);
    return out;
}

std::string object_head(std::int64_t number, const ImageObject& image) {
    const char* space = image.channels == 1 ? "/DeviceGray" : "/DeviceRGB";
    char buf[512];
    int n = std::snprintf(buf, sizeof buf,
                          "%lld 0 obj\n<< /Type /XObject\n   /Subtype /Image\n   /Width %d\n   /Height %d\n"
                          "   /ColorSpace %s\n   /Interpolate true\n   /BitsPerComponent 8\n   /Filter /FlateDecode\n",
                          static_cast<long long>(number), image.width, image.height, space);
    std::string head(buf, static_cast<std::size_t>(n));
    if (image.png_rows) {
        n = std::snprintf(buf, sizeof buf,
                          "   /DecodeParms << /Predictor 15 /Colors %d /BitsPerComponent 8 /Columns %d >>\n",
                          image.channels, image.width);
        head.append(buf, static_cast<std::size_t>(n));
    }
    head += "   /Length " + std::to_string(image.data.size()) + "\n>>\nstream\n";
    return head;
}

[[noreturn]] void unexpected_layout() {
    throw std::runtime_error("The PDF could not be written: its cross-reference table is not where it should be.");
}

std::int64_t number_at(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\r' || text[at] == '\n')) ++at;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc{} || value < 0) unexpected_layout();
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

}  // namespace

ImageObject image_object(std::span<const std::uint8_t> file) {
    if (auto png = imaging::png_stream(file))
        return {png->width, png->height, png->channels, true, std::move(png->zlib)};
    const imaging::Image rgb = imaging::decode_rgb(file);
    return {rgb.width, rgb.height, 3, false, deflated(rgb.data)};
}

StandIns::StandIns() {
    std::random_device random;
    char buf[40];
    std::snprintf(buf, sizeof buf, "kelvo-picture-%08x%08x%08x", random(), random(), random());
    token_ = buf;
}

std::vector<std::uint8_t> StandIns::add(ImageObject object) {
    const std::string name = token_ + " " + std::to_string(objects_.size());
    objects_.push_back(std::move(object));
    const auto length = name.size() + 2;
    // The start, then a comment naming the picture.
    const std::uint8_t start[] = {0xff, 0xd8, 0xff, 0xfe, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xff)};
    // A baseline frame of 1 × 1 pixel in three components, and the end.
    const std::uint8_t frame[] = {0xff, 0xc0, 0, 17, 8, 0, 1, 0, 1, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 0xff, 0xd9};
    std::vector<std::uint8_t> jpeg(sizeof start + name.size() + sizeof frame);
    auto at = std::copy(std::begin(start), std::end(start), jpeg.begin());
    at = std::copy(name.begin(), name.end(), at);
    std::copy(std::begin(frame), std::end(frame), at);
    return jpeg;
}

std::string StandIns::replace(const std::string& pdf) const {
    if (objects_.empty()) return pdf;
    const std::string_view text(pdf);
    const std::size_t startxref = text.rfind("startxref");
    if (startxref == std::string_view::npos) unexpected_layout();
    std::size_t at = startxref + 9;
    const std::size_t xref = static_cast<std::size_t>(number_at(text, at));
    if (xref >= startxref || text.substr(xref, 4) != "xref") unexpected_layout();
    at = xref + 4;
    if (number_at(text, at) != 0) unexpected_layout();
    const std::int64_t count = number_at(text, at);
    while (at < text.size() && (text[at] == ' ' || text[at] == '\r' || text[at] == '\n')) ++at;
    if (count <= 0 || at + static_cast<std::size_t>(count) * 20 > startxref) unexpected_layout();

    // Each object in use runs from its offset to the next one's (the last one to the table).
    struct Entry {
        std::size_t offset;
        std::int64_t number;
    };
    std::vector<Entry> used;
    std::vector<std::string> lines(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string_view line = text.substr(at + static_cast<std::size_t>(i) * 20, 20);
        lines[static_cast<std::size_t>(i)] = std::string(line);
        if (line[17] != 'n') continue;
        std::size_t pos = 0;
        const auto offset = static_cast<std::size_t>(number_at(line, pos));
        if (offset >= xref) unexpected_layout();
        used.push_back({offset, i});
    }
    if (used.empty()) unexpected_layout();
    std::sort(used.begin(), used.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    const std::string_view trailer = text.substr(at + static_cast<std::size_t>(count) * 20, startxref - at - static_cast<std::size_t>(count) * 20);

    std::size_t extra = 0;
    for (const ImageObject& o : objects_) extra += o.data.size() + 512;
    std::string out;
    out.reserve(pdf.size() + extra);
    out.append(text.substr(0, used.front().offset));
    std::vector<bool> placed(objects_.size());
    for (std::size_t k = 0; k < used.size(); ++k) {
        const std::size_t end = k + 1 < used.size() ? used[k + 1].offset : xref;
        const std::string_view object = text.substr(used[k].offset, end - used[k].offset);
        char offset[32];
        std::snprintf(offset, sizeof offset, "%010zu", out.size());
        lines[static_cast<std::size_t>(used[k].number)].replace(0, 10, offset);
        const std::size_t named = object.size() <= STAND_IN_MAX ? object.find(token_) : std::string_view::npos;
        if (named == std::string_view::npos) {
            out.append(object);
            continue;
        }
        std::size_t index_at = named + token_.size();
        const auto index = static_cast<std::size_t>(number_at(object, index_at));
        if (index >= objects_.size()) unexpected_layout();
        const ImageObject& image = objects_[index];
        placed[index] = true;
        out += object_head(used[k].number, image);
        out.append(reinterpret_cast<const char*>(image.data.data()), image.data.size());
        out += "\nendstream\nendobj\n";
    }
    // Every stand-in was drawn; one that Cairo did not write as its JPEG data would leave a blank picture.
    if (std::find(placed.begin(), placed.end(), false) != placed.end())
        throw std::runtime_error("The PDF could not be written: a picture is missing from it.");
    const std::size_t new_xref = out.size();
    out += "xref\n0 " + std::to_string(count) + "\n";
    for (const std::string& line : lines) out += line;
    out.append(trailer);
    out += "startxref\n" + std::to_string(new_xref) + "\n%%EOF\n";
    return out;
}

}  // namespace kelvo::export_service
