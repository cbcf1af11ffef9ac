#pragma once
// Pictures of the script PDF that are not JPEG files. Cairo's PDF surface passes JPEG files through as
// they are but decodes, converts and compresses every other picture itself, after we decoded it once
// already: for a chapter of PNG panels that doubled the time of the whole document. So such a picture is
// drawn as a stand-in (a surface whose JPEG data is only a header naming it), and once Cairo has finished,
// each stand-in's image object is replaced by one holding the picture as we prepared it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvo::export_service {

/// A picture as a PDF image: zlib-compressed 8-bit rows.
struct ImageObject {
    int width = 0;
    int height = 0;
    int channels = 3;       ///< 1 (grey) or 3 (RGB)
    bool png_rows = false;  ///< each row led by its PNG filter type (predictor 15), else the bare samples
    std::vector<std::uint8_t> data;
};

/// The picture in a PNG, WebP, GIF or BMP file: a PNG's own compressed rows where a PDF takes them as they
/// stand (8-bit grey or RGB, not interlaced), else the decoded RGB pixels compressed once. Throws
/// imaging::ImageError for a file that is no usable image.
ImageObject image_object(std::span<const std::uint8_t> file);

class StandIns {
public:
    StandIns();

    /// The JPEG data of the stand-in for `object` (a header of one pixel naming it), to be set on a
    /// surface as its mime data. The object is kept until `replace`.
    std::vector<std::uint8_t> add(ImageObject object);

    /// The PDF Cairo finished, with the object of every stand-in holding its picture and the
    /// cross-reference table written anew. Throws std::runtime_error when the file does not have the
    /// layout Cairo writes (objects indexed by one classic cross-reference table).
    std::string replace(const std::string& pdf) const;

private:
    std::string token_;
    std::vector<ImageObject> objects_;
};

}  // namespace kelvo::export_service
