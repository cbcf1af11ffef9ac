// The one mechanism behind every record type: building from JSON with the conversions the stored documents
// and request bodies rely on, dumping, given fields and JSON Schemas, all driven by the field tables.

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "models/detail/record_type.hpp"
#include "text/text.hpp"

namespace kelvo::models::detail {

namespace {

constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

std::string number_text(double value) {
    if (std::trunc(value) == value && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string choices_text(const std::vector<Json>& choices) {
    std::string text;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
        if (choices[i].is_string()) text.append("'").append(choices[i].get<std::string>()).append("'");
        else text += choices[i].dump();
    }
    return text;
}

bool all_finite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!all_finite(item)) return false;
        }
    }
    return true;
}

// Collects every problem of one build, each at the location being checked when it was found.
class Checker {
public:
    std::vector<Problem> problems;
    std::size_t unlisted = 0;  // found past the listed ones: only counted, so a huge bad list stays cheap

    void record(const RecordType& type, const Json& input, void* out) {
        if (!input.is_object()) {
            add("model_type", "Input should be a valid dictionary or object to extract fields from");
            return;
        }
        Given& given = type.given(out);
        given.clear();
        for (std::size_t i = 0; i < type.fields.size(); ++i) {
            const Field& field = type.fields[i];
            Scope at(*this, field.name);
            auto it = input.find(field.name);
            if (it != input.end()) {
                value(*field.type, &field.rules, type.policy.strip_text, *it, field.get(out));
                given.set(i);
            } else if (field.rules.required) {
                add("missing", "Field required");
            }
        }
        if (type.policy.undeclared == Undeclared::refuse) {
            for (const auto& [key, ignored] : input.items()) {
                bool declared = false;
                for (const Field& field : type.fields) declared = declared || field.name == key;
                if (!declared) {
                    Scope at(*this, key);
                    add("extra_forbidden", "Extra inputs are not permitted");
                }
            }
        }
    }

private:
    struct Scope {
        Scope(Checker& checker, LocPart part) : checker(checker) { checker.loc_.push_back(std::move(part)); }
        ~Scope() { checker.loc_.pop_back(); }
        Checker& checker;
    };

    void add(std::string type, std::string msg) {
        if (problems.size() >= kMaxListedProblems) {
            ++unlisted;
            return;
        }
        problems.push_back({loc_, std::move(msg), std::move(type)});
    }

    void value(const TypeDesc& type, const Rules* rules, bool strip, const Json& input, void* out) {
        // An optional field's closed set applies to its value, not to null.
        if (rules && !rules->one_of.empty() && type.kind != Kind::optional && !in_closed_set(rules->one_of, input)) {
            add("literal_error", "Input should be " + choices_text(rules->one_of));
            return;
        }
        switch (type.kind) {
            case Kind::text: {
                if (!input.is_string()) return add("string_type", "Input should be a valid string");
                auto& stored = *static_cast<std::string*>(out);
                const auto& given = input.get_ref<const std::string&>();
                stored = strip ? std::string(text::strip(given)) : given;
                if (rules) check_length(*rules, stored);
                return;
            }
            case Kind::integer: {
                auto number = to_integer(input);
                if (!number) return;
                *static_cast<std::int64_t*>(out) = *number;
                if (rules) check_bounds(*rules, static_cast<double>(*number));
                return;
            }
            case Kind::real: {
                auto number = to_real(input);
                if (!number) return;
                *static_cast<double*>(out) = *number;
                if (rules) check_bounds(*rules, *number);
                return;
            }
            case Kind::boolean: {
                auto flag = to_boolean(input);
                if (flag) *static_cast<bool*>(out) = *flag;
                return;
            }
            case Kind::object: {
                if (!input.is_object()) return add("dict_type", "Input should be a valid dictionary");
                if (!all_finite(input)) return add("finite_number", "Input should be a finite number");
                *static_cast<Json*>(out) = input;
                return;
            }
            case Kind::list: {
                if (!input.is_array()) return add("list_type", "Input should be a valid list");
                type.resize(out, input.size());
                for (std::size_t i = 0; i < input.size(); ++i) {
                    Scope at(*this, static_cast<long long>(i));
                    value(*type.item, nullptr, strip, input[i], type.item_at(out, i));
                }
                return;
            }
            case Kind::map: {
                if (!input.is_object()) return add("dict_type", "Input should be a valid dictionary");
                type.resize(out, 0);
                for (const auto& [key, item] : input.items()) {
                    Scope at(*this, key);
                    value(*type.item, nullptr, strip, item, type.put(out, key));
                }
                return;
            }
            case Kind::optional: {
                if (input.is_null()) return type.resize(out, 0);
                type.resize(out, 1);
                return value(*type.item, rules, strip, input, type.item_at(out, 0));
            }
            case Kind::record:
                return record(type.record(), input, out);
        }
    }

    // Closed sets match exactly: a text only as that text, an integer only as a JSON integer.
    static bool in_closed_set(const std::vector<Json>& choices, const Json& input) {
        for (const Json& choice : choices) {
            if (choice.is_string() && input.is_string() && choice == input) return true;
            if (choice.is_number_integer() && input.is_number_integer() && !input.is_number_unsigned() &&
                input.get<std::int64_t>() == choice.get<std::int64_t>()) {
                return true;
            }
            if (choice.is_number_integer() && input.is_number_unsigned() && choice.get<std::int64_t>() >= 0 &&
                input.get<std::uint64_t>() == static_cast<std::uint64_t>(choice.get<std::int64_t>())) {
                return true;
            }
        }
        return false;
    }

    std::optional<std::int64_t> to_integer(const Json& input) {
        if (input.is_number_unsigned()) {
            auto value = input.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                add("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value);
        }
        if (input.is_number_integer()) return input.get<std::int64_t>();
        if (input.is_number_float()) {
            double value = input.get<double>();
            if (!std::isfinite(value)) {
                add("finite_number", "Input should be a finite number");
            } else if (std::trunc(value) != value) {
                add("int_from_float", "Input should be a valid integer, got a number with a fractional part");
            } else if (value >= kInt64Limit || value < -kInt64Limit) {
                add("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
            } else {
                return static_cast<std::int64_t>(value);
            }
            return std::nullopt;
        }
        if (input.is_string()) {
            // Python's int() of a text: optional white space around an optional sign and decimal digits.
            std::string_view digits = text::strip(input.get_ref<const std::string&>());
            bool negative = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (negative || digits.front() == '+')) digits.remove_prefix(1);
            bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
            std::uint64_t magnitude = 0;
            if (well_formed) {
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
                const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
                if (error == std::errc::result_out_of_range || magnitude > limit) {
                    add("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
                    return std::nullopt;
                }
                if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
                return static_cast<std::int64_t>(magnitude);
            }
            add("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
            return std::nullopt;
        }
        add("int_type", "Input should be a valid integer");
        return std::nullopt;
    }

    std::optional<double> to_real(const Json& input) {
        std::optional<double> value;
        if (input.is_number_float()) {
            value = input.get<double>();
        } else if (input.is_number_unsigned()) {
            value = static_cast<double>(input.get<std::uint64_t>());
        } else if (input.is_number_integer()) {
            value = static_cast<double>(input.get<std::int64_t>());
        } else if (input.is_string()) {
            std::string_view written = text::strip(input.get_ref<const std::string&>());
            if (written.size() > 1 && written.front() == '+' && written[1] != '-' && written[1] != '+') {
                written.remove_prefix(1);
            }
            double parsed = 0.0;
            auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), parsed);
            if (written.empty() || error != std::errc() || end != written.data() + written.size()) {
                // from_chars reports overflow as an error; such a text names an infinity.
                if (error == std::errc::result_out_of_range && end == written.data() + written.size()) {
                    add("finite_number", "Input should be a finite number");
                } else {
                    add("float_parsing", "Input should be a valid number, unable to parse string as a number");
                }
                return std::nullopt;
            }
            value = parsed;
        } else {
            add("float_type", "Input should be a valid number");
            return std::nullopt;
        }
        if (!std::isfinite(*value)) {
            add("finite_number", "Input should be a finite number");
            return std::nullopt;
        }
        return value;
    }

    std::optional<bool> to_boolean(const Json& input) {
        if (input.is_boolean()) return input.get<bool>();
        if (input.is_number_integer()) {
            bool zero = input.is_number_unsigned() ? input.get<std::uint64_t>() == 0 : input.get<std::int64_t>() == 0;
            bool one = input.is_number_unsigned() ? input.get<std::uint64_t>() == 1 : input.get<std::int64_t>() == 1;
            if (zero || one) return one;
        } else if (input.is_string()) {
            // Every accepted word is ASCII, and no other character lower-cases to an ASCII letter of them,
            // so ASCII case folding is enough.
            std::string word = input.get<std::string>();
            for (char& c : word) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            for (const char* yes : {"true", "yes", "on", "t", "y", "1"}) {
                if (word == yes) return true;
            }
            for (const char* no : {"false", "no", "off", "f", "n", "0"}) {
                if (word == no) return false;
            }
        } else {
            add("bool_type", "Input should be a valid boolean");
            return std::nullopt;
        }
        add("bool_parsing", "Input should be a valid boolean, unable to interpret input");
        return std::nullopt;
    }

    void check_length(const Rules& rules, const std::string& value) {
        const std::size_t length = text::cp_len(value);
        if (rules.min_len && length < *rules.min_len) {
            add("string_too_short", "String should have at least " + std::to_string(*rules.min_len) +
                                        (*rules.min_len == 1 ? " character" : " characters"));
        }
        if (rules.max_len && length > *rules.max_len) {
            add("string_too_long", "String should have at most " + std::to_string(*rules.max_len) +
                                       (*rules.max_len == 1 ? " character" : " characters"));
        }
    }

    void check_bounds(const Rules& rules, double value) {
        if (rules.ge && value < *rules.ge) {
            add("greater_than_equal", "Input should be greater than or equal to " + number_text(*rules.ge));
        }
        if (rules.le && value > *rules.le) {
            add("less_than_equal", "Input should be less than or equal to " + number_text(*rules.le));
        }
    }

    std::vector<LocPart> loc_;
};

Json dump_record(const RecordType& type, const void* record, const DumpOptions& options);

Json dump_value(const TypeDesc& type, const void* value, const DumpOptions& options) {
    switch (type.kind) {
        case Kind::text:
            return *static_cast<const std::string*>(value);
        case Kind::integer:
            return *static_cast<const std::int64_t*>(value);
        case Kind::real:
            return *static_cast<const double*>(value);
        case Kind::boolean:
            return *static_cast<const bool*>(value);
        case Kind::object:
            return *static_cast<const Json*>(value);
        case Kind::list: {
            Json list = Json::array();
            auto& items = list.get_ref<Json::array_t&>();
            const std::size_t n = type.size(value);
            items.reserve(n);
            for (std::size_t i = 0; i < n; ++i) items.push_back(dump_value(*type.item, type.citem_at(value, i), options));
            return list;
        }
        case Kind::map: {
            // Keys of a Dict are unique already, so entries are appended without a lookup.
            Json map = Json::object();
            auto& entries = map.get_ref<Json::object_t&>();
            const std::size_t n = type.size(value);
            entries.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                entries.emplace_back(type.key_at(value, i), dump_value(*type.item, type.citem_at(value, i), options));
            }
            return map;
        }
        case Kind::optional:
            return type.size(value) == 0 ? Json(nullptr) : dump_value(*type.item, type.citem_at(value, 0), options);
        case Kind::record:
            return dump_record(type.record(), value, options);
    }
    return nullptr;
}

Json dump_record(const RecordType& type, const void* record, const DumpOptions& options) {
    Json object = Json::object();
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(type.fields.size());
    const Given& given = type.cgiven(record);
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
        const Field& field = type.fields[i];
        if (options.exclude_unset && !given.has(i)) continue;
        Json value = dump_value(*field.type, field.get(record), options);
        if (options.exclude_none && value.is_null()) continue;
        entries.emplace_back(field.name, std::move(value));  // field names are unique
    }
    return object;
}

// "page_id" -> "Page Id", the usual title of a property.
std::string title_of(const std::string& name) {
    std::string title;
    bool word_start = true;
    for (char c : name) {
        if (c == '_') {
            title += ' ';
            word_start = true;
            continue;
        }
        title += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    return title;
}

Json type_schema(const TypeDesc& type, const Rules* rules) {
    Json schema = Json::object();
    switch (type.kind) {
        case Kind::text:
            schema["type"] = "string";
            if (rules && rules->min_len) schema["minLength"] = *rules->min_len;
            if (rules && rules->max_len) schema["maxLength"] = *rules->max_len;
            break;
        case Kind::integer:
            schema["type"] = "integer";
            break;
        case Kind::real:
            schema["type"] = "number";
            break;
        case Kind::boolean:
            schema["type"] = "boolean";
            break;
        case Kind::object:
            schema["type"] = "object";
            schema["additionalProperties"] = true;
            break;
        case Kind::list:
            schema["type"] = "array";
            schema["items"] = type_schema(*type.item, nullptr);
            break;
        case Kind::map:
            schema["type"] = "object";
            schema["additionalProperties"] = type_schema(*type.item, nullptr);
            break;
        case Kind::optional:
            schema["anyOf"] = Json::array({type_schema(*type.item, rules), Json{{"type", "null"}}});
            return schema;
        case Kind::record:
            schema["$ref"] = "#/components/schemas/" + type.record().name;
            return schema;
    }
    if (rules && (type.kind == Kind::integer || type.kind == Kind::real)) {
        if (rules->ge) schema["minimum"] = *rules->ge;
        if (rules->le) schema["maximum"] = *rules->le;
    }
    if (rules && !rules->one_of.empty()) schema["enum"] = rules->one_of;
    return schema;
}

Json record_schema(const RecordType& type) {
    std::unique_ptr<void, void (*)(void*)> defaults(type.make(), type.destroy);
    const Json default_dump = dump_record(type, defaults.get(), {});
    Json properties = Json::object();
    Json required = Json::array();
    for (const Field& field : type.fields) {
        Json property = type_schema(*field.type, &field.rules);
        property["title"] = title_of(field.name);
        if (field.rules.required) {
            required.push_back(field.name);
        } else if (field.rules.made == Made::no) {
            property["default"] = default_dump.at(field.name);
        }
        properties[field.name] = std::move(property);
    }
    Json schema = {{"title", type.name}, {"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    if (type.policy.undeclared == Undeclared::refuse) schema["additionalProperties"] = false;
    return schema;
}

const Field& field_at(const RecordType& type, const void* record, const void* member) {
    for (const Field& field : type.fields) {
        if (field.get(record) == member) return field;
    }
    throw std::invalid_argument("not a field of " + type.name);
}

std::size_t field_index(const RecordType& type, const void* record, const void* member) {
    return static_cast<std::size_t>(&field_at(type, record, member) - type.fields.data());
}

}  // namespace

void validate(const RecordType& type, void* record, const Json& input) {
    Checker checker;
    checker.record(type, input, record);
    if (!checker.problems.empty()) throw ValidationError(std::move(checker.problems), checker.unlisted);
}

Json dump(const RecordType& type, const void* record, const DumpOptions& options) {
    return dump_record(type, record, options);
}

const Json& schema(const RecordType& type) { return all_json_schemas().at(type.name); }

const std::string& name(const RecordType& type) { return type.name; }

void mark_given(const RecordType& type, void* record, const void* field) {
    type.given(record).set(field_index(type, record, field));
}

bool is_given(const RecordType& type, const void* record, const void* field) {
    return type.cgiven(record).has(field_index(type, record, field));
}

const RecordType* find_record_type(std::string_view name) {
    for (const RecordType* type : all_record_types()) {
        if (type->name == name) return type;
    }
    return nullptr;
}

}  // namespace kelvo::models::detail

namespace kelvo::models {

const Json& all_json_schemas() {
    static const Json schemas = [] {
        Json all = Json::object();
        for (const detail::RecordType* type : detail::all_record_types()) all[type->name] = detail::record_schema(*type);
        return all;
    }();
    return schemas;
}

Json problem_list(const ValidationError& error) {
    Json list = Json::array();
    for (const Problem& problem : error.problems()) {
        Json loc = Json::array();
        for (const LocPart& part : problem.loc) {
            if (std::holds_alternative<std::string>(part)) loc.push_back(std::get<std::string>(part));
            else loc.push_back(std::get<long long>(part));
        }
        list.push_back({{"loc", std::move(loc)}, {"msg", problem.msg}, {"type", problem.type}});
    }
    return list;
}

Json validate_and_dump(std::string_view type_name, const Json& input, const DumpOptions& options) {
    const detail::RecordType* type = detail::find_record_type(type_name);
    if (!type) throw std::out_of_range("There is no record type named " + std::string(type_name) + ".");
    std::unique_ptr<void, void (*)(void*)> record(type->make(), type->destroy);
    detail::validate(*type, record.get(), input);
    return detail::dump(*type, record.get(), options);
}

}  // namespace kelvo::models
