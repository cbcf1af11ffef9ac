#pragma once
// The field tables behind the records: a run-time description of each field's type and rules, and the
// type-erased access that lets one validator, dumper and schema writer serve every record type. Only the
// files that declare tables (and tests and tools that walk every type) include this.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/record.hpp"

namespace kelvo::models::detail {

/// The kinds of value a field can hold, one per C++ type: text (std::string), integer (std::int64_t),
/// real (double), boolean (bool), object (Json holding an object with any values), list (std::vector),
/// map (Dict), optional (std::optional) and record (a struct with a field table).
enum class Kind { text, integer, real, boolean, object, list, map, optional, record };

/// How to reach into a value of one C++ type. Lists, maps and optionals share the container operations: an
/// optional is a container of zero or one item.
struct TypeDesc {
    Kind kind;
    const TypeDesc* item = nullptr;                      // list, map, optional
    const RecordType& (*record)() = nullptr;             // record
    std::size_t (*size)(const void*) = nullptr;          // list, map, optional
    void (*resize)(void*, std::size_t) = nullptr;        // list, optional (map: only to 0)
    void* (*item_at)(void*, std::size_t) = nullptr;      // list, map, optional
    const void* (*citem_at)(const void*, std::size_t) = nullptr;
    const std::string& (*key_at)(const void*, std::size_t) = nullptr;  // map
    void* (*put)(void*, const std::string&) = nullptr;                 // map: the slot of a key
};

/// How a field that is missing from the input gets its value: the struct's own default, or a fresh
/// identifier or timestamp (also the struct's default; the table says so for the schema).
enum class Made { no, uid, now };

/// The constraints of one field. Bounds and lengths apply to the value (inside an optional when the field is
/// optional); a closed set is matched exactly, without conversion.
struct Rules {
    bool required = false;
    Made made = Made::no;
    std::optional<double> ge;
    std::optional<double> le;
    std::optional<std::size_t> min_len;  // code points
    std::optional<std::size_t> max_len;  // code points
    std::vector<Json> one_of;            // texts or integers
};

template <class T>
const TypeDesc& type_desc();

/// One row of a field table: the JSON key, how to reach the member, its type and its rules.
struct Field {
    template <class R, class T>
    Field(std::string name, T R::*member, Rules rules = {})
        : name(std::move(name)),
          type(&type_desc<T>()),
          rules(std::move(rules)),
          get_([member](void* record) -> void* { return &(static_cast<R*>(record)->*member); }) {}

    void* get(void* record) const { return get_(record); }
    const void* get(const void* record) const { return get_(const_cast<void*>(record)); }

    std::string name;
    const TypeDesc* type;
    Rules rules;

private:
    std::function<void*(void*)> get_;
};

/// What a record does with keys it does not declare.
enum class Undeclared { drop, refuse };

struct Policy {
    Undeclared undeclared = Undeclared::drop;
    /// Remove Python white space around every text value before its rules are checked.
    bool strip_text = false;
};

struct RecordType {
    std::string name;
    std::vector<Field> fields;
    Policy policy;
    Given& (*given)(void*);
    const Given& (*cgiven)(const void*);
    void* (*make)();  // a record with its defaults, to be released with `destroy`
    void (*destroy)(void*);
    bool (*equal)(const void*, const void*);
};

template <class R>
RecordType record(std::string name, std::vector<Field> fields, Policy policy = {}) {
    if (fields.size() > 64) throw std::logic_error(name + " has more fields than Given can track");
    return RecordType{
        std::move(name),
        std::move(fields),
        policy,
        [](void* r) -> Given& { return static_cast<R*>(r)->given; },
        [](const void* r) -> const Given& { return static_cast<const R*>(r)->given; },
        []() -> void* { return new R(); },
        [](void* r) { delete static_cast<R*>(r); },
        [](const void* a, const void* b) { return *static_cast<const R*>(a) == *static_cast<const R*>(b); },
    };
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_dict : std::false_type {};
template <class T>
struct is_dict<Dict<T>> : std::true_type {};

template <class T>
const TypeDesc& type_desc() {
    static const TypeDesc desc = [] {
        TypeDesc d{};
        if constexpr (std::is_same_v<T, std::string>) {
            d.kind = Kind::text;
        } else if constexpr (std::is_same_v<T, bool>) {
            d.kind = Kind::boolean;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            d.kind = Kind::integer;
        } else if constexpr (std::is_same_v<T, double>) {
            d.kind = Kind::real;
        } else if constexpr (std::is_same_v<T, Json>) {
            d.kind = Kind::object;
        } else if constexpr (is_vector<T>::value) {
            using Item = typename T::value_type;
            d.kind = Kind::list;
            d.item = &type_desc<Item>();
            d.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
            d.resize = [](void* v, std::size_t n) { static_cast<T*>(v)->resize(n); };
            d.item_at = [](void* v, std::size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
            d.citem_at = [](const void* v, std::size_t i) -> const void* { return &(*static_cast<const T*>(v))[i]; };
        } else if constexpr (is_optional<T>::value) {
            using Item = typename T::value_type;
            d.kind = Kind::optional;
            d.item = &type_desc<Item>();
            d.size = [](const void* v) -> std::size_t { return static_cast<const T*>(v)->has_value() ? 1 : 0; };
            d.resize = [](void* v, std::size_t n) {
                auto& opt = *static_cast<T*>(v);
                if (n == 0) opt.reset();
                else if (!opt) opt.emplace();
            };
            d.item_at = [](void* v, std::size_t) -> void* { return &**static_cast<T*>(v); };
            d.citem_at = [](const void* v, std::size_t) -> const void* { return &**static_cast<const T*>(v); };
        } else if constexpr (is_dict<T>::value) {
            using Item = typename T::mapped_type;
            d.kind = Kind::map;
            d.item = &type_desc<Item>();
            d.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
            d.resize = [](void* v, std::size_t) { static_cast<T*>(v)->clear(); };
            d.item_at = [](void* v, std::size_t i) -> void* { return &(static_cast<T*>(v)->begin() + i)->second; };
            d.citem_at = [](const void* v, std::size_t i) -> const void* {
                return &(static_cast<const T*>(v)->begin() + i)->second;
            };
            d.key_at = [](const void* v, std::size_t i) -> const std::string& {
                return (static_cast<const T*>(v)->begin() + i)->first;
            };
            d.put = [](void* v, const std::string& key) -> void* { return &(*static_cast<T*>(v))[key]; };
        } else {
            d.kind = Kind::record;
            d.record = &T::record_type;
        }
        return d;
    }();
    return desc;
}

/// Every record type, in declaration order.
const std::vector<const RecordType*>& all_record_types();

/// The record type named `name`, or nullptr.
const RecordType* find_record_type(std::string_view name);

}  // namespace kelvo::models::detail
