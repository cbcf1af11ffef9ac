#include "text/dumps.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text/detail/utf8.hpp"
#include "text/numbers.hpp"
#include "text/text.hpp"

namespace kelvo::text {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(unit >> shift) & 0xF];
}

class Writer {
public:
    Writer(const DumpsOptions& o, std::string& out)
        : o_(o), out_(out), item_sep_(o.item_separator.value_or(o.indent ? "," : ", ")) {}

    void value(const nlohmann::ordered_json& v, int depth) {
        using T = nlohmann::ordered_json::value_t;
        switch (v.type()) {
            case T::null: out_ += "null"; break;
            case T::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case T::number_integer: out_ += std::to_string(v.get<std::int64_t>()); break;
            case T::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); break;
            case T::number_float: number(v.get<double>()); break;
            case T::string: string(v.get_ref<const std::string&>()); break;
            case T::array: container(v, depth, '[', ']', false); break;
            case T::object: container(v, depth, '{', '}', true); break;
            case T::binary: throw std::invalid_argument("Binary values cannot be written as JSON text.");
            case T::discarded: throw std::invalid_argument("A discarded value cannot be written as JSON text.");
        }
    }

private:
    void number(double d) {
        if (std::isfinite(d)) {
            out_ += float_repr(d);
            return;
        }
        if (!o_.allow_nan) throw std::invalid_argument("NaN and infinite numbers cannot be written as JSON.");
        out_ += std::isnan(d) ? "NaN" : d < 0 ? "-Infinity" : "Infinity";
    }

    void string(std::string_view s) {
        out_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            const auto d = detail::decode_at(s, i);
            const char32_t c = d.cp;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (c < 0x20) {
                        append_u_escape(out_, c);
                    } else if (c < 0x7F || !o_.ensure_ascii) {
                        if (d.valid)
                            out_.append(s.substr(i, d.len));
                        else
                            append_utf8(out_, c);
                    } else if (c > 0xFFFF) {
                        const char32_t v = c - 0x10000;
                        append_u_escape(out_, 0xD800 | (v >> 10));
                        append_u_escape(out_, 0xDC00 | (v & 0x3FF));
                    } else {
                        append_u_escape(out_, c);
                    }
            }
            i += d.len;
        }
        out_ += '"';
    }

    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(*o_.indent) * static_cast<std::size_t>(depth), ' ');
    }

    void container(const nlohmann::ordered_json& v, int depth, char open, char close, bool keyed) {
        out_ += open;
        if (v.empty()) {
            out_ += close;
            return;
        }
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += item_sep_;
            first = false;
            if (o_.indent) newline(depth + 1);
            if (keyed) {
                string(it.key());
                out_ += o_.key_separator;
            }
            value(*it, depth + 1);
        }
        if (o_.indent) newline(depth);
        out_ += close;
    }

    const DumpsOptions& o_;
    std::string& out_;
    std::string_view item_sep_;
};

}  // namespace

std::string dumps(const nlohmann::ordered_json& value, const DumpsOptions& options) {
    std::string out;
    Writer(options, out).value(value, 0);
    return out;
}

}  // namespace kelvo::text
