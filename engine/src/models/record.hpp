#pragma once
// What every record type offers: building from a JSON object with validation, dumping back to JSON, the
// fields that were given, and its JSON Schema. Record types are plain structs (see project_records.hpp,
// settings_records.hpp and request_records.hpp); one generic mechanism does the work from each type's
// field table.
//
// Records are values: copying one copies every nested record, list and map, so a copy never shares
// anything with its source.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "models/dict.hpp"

namespace kelvo::models {

using Json = nlohmann::ordered_json;

namespace detail {
struct RecordType;
}

/// Which fields of a record were given: present in the input it was built from, or marked by `assign`.
/// It is bookkeeping for `exclude_unset` and never part of a record's value, so two records compare equal
/// whatever fields they were given.
class Given {
public:
    bool has(std::size_t field_index) const noexcept { return (bits_ >> field_index) & 1U; }
    void set(std::size_t field_index) noexcept { bits_ |= std::uint64_t{1} << field_index; }
    void clear() noexcept { bits_ = 0; }
    friend bool operator==(const Given&, const Given&) noexcept { return true; }

private:
    std::uint64_t bits_ = 0;
};

struct DumpOptions {
    /// Leave out every field whose value is null, in the record and in each nested record (not inside free
    /// maps).
    bool exclude_none = false;
    /// Keep only given fields, in the record and in each nested record (not inside free maps).
    bool exclude_unset = false;
};

namespace detail {
void validate(const RecordType& type, void* record, const Json& input);
Json dump(const RecordType& type, const void* record, const DumpOptions& options);
const Json& schema(const RecordType& type);
const std::string& name(const RecordType& type);
void mark_given(const RecordType& type, void* record, const void* field);
bool is_given(const RecordType& type, const void* record, const void* field);
}  // namespace detail

/// Builds a record of type `R` from `input`, a JSON object: present keys are converted and checked, absent
/// ones take their defaults, undeclared ones are dropped or refused as `R` declares. Throws
/// kelvo::ValidationError with every problem found (each located by field names and list positions, never
/// quoting the value) when anything is wrong.
template <class R>
R model_validate(const Json& input) {
    R record;
    detail::validate(R::record_type(), &record, input);
    return record;
}

/// The record as a JSON object with its fields in declaration order (reals as reals, nested records as
/// objects, an unset optional field as null).
template <class R>
Json model_dump(const R& record, const DumpOptions& options = {}) {
    return detail::dump(R::record_type(), &record, options);
}

/// Assigns `value` to a field and marks the field given, as building from an input with that key would.
/// Plain assignment is fine where `exclude_unset` does not matter. Nothing is validated.
template <class R, class T, class V>
void assign(R& record, T R::*field, V&& value) {
    record.*field = std::forward<V>(value);
    detail::mark_given(R::record_type(), &record, &(record.*field));
}

/// Whether a field of `record` was given (present in its input, or assigned with `assign`).
template <class R, class T>
bool is_given(const R& record, T R::*field) {
    return detail::is_given(R::record_type(), &record, &(record.*field));
}

/// The JSON Schema of record type `R`. Nested record types are referred to as
/// "#/components/schemas/<Name>", the place an OpenAPI description keeps them (see `all_json_schemas`).
template <class R>
const Json& json_schema() {
    return detail::schema(R::record_type());
}

/// The name of record type `R`: the key of its schema among `all_json_schemas` and the component name an
/// API description gives a route's body or answer of this type.
template <class R>
const std::string& schema_name() {
    return detail::name(R::record_type());
}

/// Every record type's JSON Schema by type name, in declaration order.
const Json& all_json_schemas();

/// Problems as the list of {"loc", "msg", "type"} objects that a 422 answer carries under `detail`.
Json problem_list(const kelvo::ValidationError& error);

/// Builds the record type named `type_name` from `input` and returns its dump: what `model_validate` and
/// `model_dump` do, by name. Throws kelvo::ValidationError as `model_validate` does, and std::out_of_range
/// for a name that is no record type.
Json validate_and_dump(std::string_view type_name, const Json& input, const DumpOptions& options = {});

}  // namespace kelvo::models
