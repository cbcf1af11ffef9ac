#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "export_service/documents.hpp"
#include "export_service/narration.hpp"
#include "export_service/pdf_images.hpp"
#include "imaging/codec.hpp"
#include "text/detail/utf8.hpp"
#include "text/text.hpp"

namespace kelvo::export_service {

namespace {

constexpr double MM = 72.0 / 25.4;
constexpr double PAGE_W = 210 * MM, PAGE_H = 297 * MM;
constexpr double TOP = 18 * MM, BOTTOM = PAGE_H - 18 * MM, LEFT = 16 * MM;
constexpr double USABLE_W = PAGE_W - 32 * MM;
constexpr double IMG_COL_W = 52 * MM, IMG_W = 48 * MM, MAX_H = 62 * MM;
constexpr double PAD_TOP = 4, PAD_BOTTOM = 10, PAD_RIGHT = 6;

struct Style {
    double size;
    double leading;
    unsigned colour;
    double space_after;
    bool bold = false;
    bool centred = false;
};
constexpr Style T{20, 22, 0x111111, 6, true, true};
constexpr Style M{9, 12, 0x666666, 0};
constexpr Style L{9, 12, 0xe11d48, 3};
constexpr Style B{11, 16, 0x1a1a1a, 0};

template <class T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const noexcept { F(p); }
};
using CairoPtr = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using FontPtr = std::unique_ptr<PangoFontDescription, Freer<PangoFontDescription, pango_font_description_free>>;
void unref(PangoLayout* p) { g_object_unref(p); }
using LayoutPtr = std::unique_ptr<PangoLayout, Freer<PangoLayout, unref>>;

// The text as a paragraph prints it: runs of white space collapse to one blank, a line feed breaks the
// line, and each line loses its blanks at both ends.
std::string paragraph_text(std::string_view raw) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = raw.find('\n', start);
        const std::string_view piece = raw.substr(start, lf == std::string_view::npos ? lf : lf - start);
        std::string line;
        bool blank = false;
        for (std::size_t i = 0; i < piece.size();) {
            const auto d = text::detail::decode_at(piece, i);
            if (text::is_space(d.cp)) {
                blank = true;
            } else {
                if (blank && !line.empty()) line += ' ';
                blank = false;
                text::append_utf8(line, d.cp);
            }
            i += d.len;
        }
        out += line;
        if (lf == std::string_view::npos) break;
        out += '\n';
        start = lf + 1;
    }
    return out;
}

// One laid-out paragraph: its lines, each advancing by the style's leading.
struct Paragraph {
    LayoutPtr layout;
    const Style* style;
    int lines;
    double height() const { return lines * style->leading; }
};

class Writer {
public:
    explicit Writer(std::string_view heading) {
        surface_.reset(cairo_pdf_surface_create_for_stream(&Writer::write_chunk, &out_, PAGE_W, PAGE_H));
        const std::string title(heading);
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
        cr_.reset(cairo_create(surface_.get()));
        check();
    }

    Paragraph paragraph(const std::string& content, const Style& style, double width) {
        LayoutPtr layout(pango_cairo_create_layout(cr_.get()));
        FontPtr font(pango_font_description_new());
        pango_font_description_set_family(font.get(), "Helvetica");
        pango_font_description_set_weight(font.get(), style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_absolute_size(font.get(), style.size * PANGO_SCALE);
        pango_layout_set_font_description(layout.get(), font.get());
        pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout.get(), style.centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
        pango_layout_set_text(layout.get(), content.data(), static_cast<int>(content.size()));
        const int lines = content.empty() ? 1 : pango_layout_get_line_count(layout.get());
        return {std::move(layout), &style, lines};
    }

    // Draws lines [from, to) of `p` with the first one's top at `top`.
    void draw_lines(const Paragraph& p, int from, int to, double x, double top) {
        const Style& s = *p.style;
        cairo_set_source_rgb(cr_.get(), ((s.colour >> 16) & 0xff) / 255.0, ((s.colour >> 8) & 0xff) / 255.0,
                             (s.colour & 0xff) / 255.0);
        PangoLayoutIter* iter = pango_layout_get_iter(p.layout.get());
        int index = 0;
        do {
            if (index >= from && index < to) {
                PangoRectangle logical;
                pango_layout_iter_get_line_extents(iter, nullptr, &logical);
                PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
                const double baseline = top + (index - from) * s.leading + s.size;
                cairo_move_to(cr_.get(), x + static_cast<double>(logical.x) / PANGO_SCALE, baseline);
                pango_cairo_show_layout_line(cr_.get(), line);
            }
            ++index;
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
    }

    // The flow's cursor, from the top of the page.
    double y = TOP;

    void new_page() {
        cairo_show_page(cr_.get());
        y = TOP;
    }
    bool fresh() const { return y <= TOP; }

    void flow(const Paragraph& p) {
        draw_lines(p, 0, p.lines, LEFT, y);
        y += p.height() + p.style->space_after;
    }

    // A picture fitted into 48 mm wide (62 mm at most high), or nothing when the file is no usable image.
    struct Picture {
        cairo_surface_t* surface = nullptr;
        double w = 0, h = 0;
    };
    Picture picture(const std::string& path) {
        auto it = pictures_.find(path);
        if (it == pictures_.end()) it = pictures_.emplace(path, load(path)).first;
        Picture pic{it->second.surface.get(), 0, 0};
        if (!pic.surface) return {};
        const double pw = it->second.width, ph = it->second.height;
        pic.w = IMG_W;
        pic.h = ph * (IMG_W / pw);
        if (pic.h > MAX_H) {
            pic.h = MAX_H;
            pic.w = pw * (MAX_H / ph);
        }
        return pic;
    }

    void draw_picture(const Picture& pic, double x, double top) {
        const double sx = pic.w / cairo_image_surface_get_width(pic.surface);
        const double sy = pic.h / cairo_image_surface_get_height(pic.surface);
        cairo_save(cr_.get());
        cairo_translate(cr_.get(), x, top);
        cairo_scale(cr_.get(), sx, sy);
        cairo_set_source_surface(cr_.get(), pic.surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_.get()), CAIRO_FILTER_GOOD);
        cairo_paint(cr_.get());
        cairo_restore(cr_.get());
    }

    void rule(double at) {
        cairo_set_source_rgb(cr_.get(), 0xe5 / 255.0, 0xe5 / 255.0, 0xe5 / 255.0);
        cairo_set_line_width(cr_.get(), 0.5);
        cairo_move_to(cr_.get(), LEFT, at);
        cairo_line_to(cr_.get(), LEFT + USABLE_W, at);
        cairo_stroke(cr_.get());
    }

    std::string finish() {
        cr_.reset();
        cairo_surface_finish(surface_.get());
        const cairo_status_t status = cairo_surface_status(surface_.get());
        if (status != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error(std::string("The PDF could not be written: ") + cairo_status_to_string(status));
        pictures_.clear();
        return stand_ins_.replace(std::exchange(out_, {}));
    }

private:
    struct Loaded {
        SurfacePtr surface;
        int width = 0, height = 0;
    };

    static cairo_status_t write_chunk(void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    }

    void check() {
        if (cairo_status(cr_.get()) != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error(std::string("The PDF could not be started: ") +
                                     cairo_status_to_string(cairo_status(cr_.get())));
    }

    // JPEG files go into the PDF as they are; other pictures as stand-ins for the objects `stand_ins_`
    // writes. Either way Cairo draws a surface of one pixel scaled to the picture's size, since an image
    // object is always drawn into the unit square.
    Loaded load(const std::string& path) {
        try {
            std::vector<std::uint8_t> bytes = imaging::read_file(path);
            Loaded out;
            std::optional<ImageObject> object;
            if (imaging::sniff(bytes) == imaging::Format::jpeg) {
                std::tie(out.width, out.height) = imaging::pixel_size(bytes);
            } else {
                object = image_object(bytes);
                out.width = object->width;
                out.height = object->height;
            }
            if (out.width <= 0 || out.height <= 0) return {};
            out.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
            if (cairo_surface_status(out.surface.get()) != CAIRO_STATUS_SUCCESS) return {};
            if (object) bytes = stand_ins_.add(std::move(*object));
            auto* keep = new std::vector<std::uint8_t>(std::move(bytes));
            cairo_surface_set_mime_data(out.surface.get(), CAIRO_MIME_TYPE_JPEG, keep->data(), keep->size(),
                                        [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, keep);
            if (cairo_surface_status(out.surface.get()) != CAIRO_STATUS_SUCCESS) return {};
            return out;
        } catch (const std::exception&) {
            return {};
        }
    }

    std::string out_;
    SurfacePtr surface_;
    CairoPtr cr_;
    std::map<std::string, Loaded> pictures_;
    StandIns stand_ins_;
};

std::string panel_label(std::int64_t order) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "PANEL %02lld", static_cast<long long>(order));
    return buf;
}

void add_row(Writer& doc, const Writer::Picture& pic, const std::string& label, const std::string& body) {
    const double text_x = pic.surface ? LEFT + IMG_COL_W : LEFT;
    const double text_w = (pic.surface ? USABLE_W - IMG_COL_W : USABLE_W) - PAD_RIGHT;
    const Paragraph l = doc.paragraph(label, L, text_w);
    const Paragraph b = doc.paragraph(body, B, text_w);
    const double text_h = l.height() + L.space_after + b.height();
    if (doc.y + PAD_TOP + std::max(pic.h, text_h) + PAD_BOTTOM > BOTTOM && !doc.fresh()) doc.new_page();

    // Part by part: each page takes the label (first part only) and as many narration lines as fit.
    bool first = true;
    int next = 0;
    while (true) {
        const double top = doc.y + PAD_TOP;
        double used = 0;
        if (first) {
            doc.draw_lines(l, 0, l.lines, text_x, top);
            used = l.height() + L.space_after;
        }
        const int start = next;
        while (next < b.lines && (next == start || top + used + B.leading + PAD_BOTTOM <= BOTTOM)) {
            used += B.leading;
            ++next;
        }
        doc.draw_lines(b, start, next, text_x, top + (first ? l.height() + L.space_after : 0));
        double height = used;
        if (first && pic.surface) {
            doc.draw_picture(pic, LEFT, top);
            height = std::max(height, pic.h);
        }
        doc.y = top + height + PAD_BOTTOM;
        doc.rule(doc.y);
        first = false;
        if (next >= b.lines) break;
        doc.new_page();
    }
    doc.y += 4 * MM;
}

}  // namespace

std::string build_script_pdf(std::string_view title, const models::Chapter& chapter) {
    const std::string heading = std::string(title) + " \u2014 " +
                                (chapter.title.empty() ? "Chapter " + std::to_string(chapter.number) : chapter.title);
    Writer doc(heading);
    doc.flow(doc.paragraph(paragraph_text(heading), T, USABLE_W));
    std::string meta = "Kelvo vaduz script";
    if (chapter.analysis && !chapter.analysis->genre_detected.empty()) meta += " \u00b7 " + chapter.analysis->genre_detected;
    doc.flow(doc.paragraph(paragraph_text(meta), M, USABLE_W));
    doc.y += 8 * MM;

    const auto panels = panels_by_order(chapter);
    for (const auto* line : ordered_lines(chapter)) {
        const std::string_view kept = text::strip(line->text);
        if (kept.empty()) continue;
        const std::int64_t order = _seg_order(*line);
        Writer::Picture pic;
        if (auto it = panels.find(order); it != panels.end()) pic = doc.picture(it->second->file_path);
        add_row(doc, pic, panel_label(order), paragraph_text(kept));
    }
    return doc.finish();
}

}  // namespace kelvo::export_service
