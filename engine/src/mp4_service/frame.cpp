// The export's frame size, the camera move of each scene and the filter graph that draws it.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"
#include "text/numbers.hpp"

namespace kelvo::mp4_service {

namespace {

std::pair<int, int> ratio_of(std::string_view aspect_ratio) {
    if (aspect_ratio == "16:9") return {16, 9};
    if (aspect_ratio == "9:16") return {9, 16};
    if (aspect_ratio == "1:1") return {1, 1};
    if (aspect_ratio == "4:5") return {4, 5};
    throw std::invalid_argument("Unsupported aspect ratio.");
}

// Twice the nearest whole number to half of `size`, halves to even: an even pixel count for the encoder.
int even(double size) { return 2 * static_cast<int>(text::py_round(size / 2.0)); }

std::string num(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::pair<int, int> dimensions(const models::ExportOptions& options) {
    const auto [w, h] = ratio_of(options.aspect_ratio);
    const double scale = static_cast<double>(options.resolution) / std::min(w, h);
    return {even(w * scale), even(h * scale)};
}

std::int64_t clip_frames(double seconds, int fps) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * fps)));
}

std::string_view scene_move(std::string_view motion, std::size_t index) {
    if (motion != "alternate") return motion;
    constexpr std::size_t moving = std::size(MOVES) - 1;
    return MOVES[1 + index % moving];
}

// The camera sees a window of iw/zoom × ih/zoom whose top-left corner is (x, y), inside the frame upscaled
// four times so that slow moves do not step from pixel to pixel. `ease` is smoothstep over the clip's
// progress: zero speed at both ends, fastest in the middle.
std::string motion_filter(int width, int height, std::int64_t frames, int fps, std::string_view move,
                          std::string_view background) {
    if (std::find(std::begin(MOVES), std::end(MOVES), move) == std::end(MOVES))
        throw std::invalid_argument("Unsupported camera motion.");

    const std::string progress = "min(on/" + num(std::max<std::int64_t>(1, frames - 1)) + ",1)";
    const std::string ease = "(3*pow(" + progress + ",2)-2*pow(" + progress + ",3))";
    std::string zoom = "1";
    std::string x = "(iw-iw/zoom)/2";
    std::string y = "(ih-ih/zoom)/2";
    if (move == "zoom_in") {
        zoom = "1+0.15*" + ease;
    } else if (move == "zoom_out") {
        zoom = "1.15-0.15*" + ease;
    } else if (move.starts_with("pan_")) {
        zoom = "1.10";
        if (move == "pan_right") {
            x = "(iw-iw/zoom)*(1-" + ease + ")";
        } else if (move == "pan_left") {
            x = "(iw-iw/zoom)*" + ease;
        } else if (move == "pan_up") {
            y = "(ih-ih/zoom)*" + ease;
        } else {
            y = "(ih-ih/zoom)*(1-" + ease + ")";
        }
    }

    const std::string w = num(width), h = num(height);
    std::string base;
    if (background == "blur") {
        base = "[0:v]split=2[a][b];[a]scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" +
               h + ",boxblur=20:2,eq=brightness=-0.18[bg];[b]scale=" + w + ":" + h +
               ":force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2";
    } else {
        base = "[0:v]scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
               ":(ow-iw)/2:(oh-ih)/2:color=black";
    }
    return base + ",format=yuv444p,scale=" + num(4LL * width) + ":" + num(4LL * height) +
           ":flags=lanczos,zoompan=z='" + zoom + "':x='" + x + "':y='" + y + "':d=" + num(frames) + ":s=" + w + "x" +
           h + ":fps=" + num(fps) + ",setsar=1,format=yuv420p[v]";
}

}  // namespace kelvo::mp4_service
