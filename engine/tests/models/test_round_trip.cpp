// Every record type, built from an input that gives every field a value of its own, dumps back to exactly
// that input, and builds again into an equal record; built from its required fields alone, it keeps its
// made identifiers and timestamps through a dump and a rebuild.

#include <gtest/gtest.h>

#include <memory>

#include "models/detail/record_type.hpp"

namespace kelvo::models::detail {
namespace {

using Record = std::unique_ptr<void, void (*)(void*)>;

Json sample(const TypeDesc& type, const Rules* rules, bool all_fields);

Json sample_record(const RecordType& record, bool all_fields) {
    Json input = Json::object();
    for (const Field& field : record.fields) {
        if (all_fields || field.rules.required) input[field.name] = sample(*field.type, &field.rules, all_fields);
    }
    return input;
}

// A valid value that differs from the usual defaults: the last member of a closed set, a number inside the
// bounds, a list and a map of two items.
Json sample(const TypeDesc& type, const Rules* rules, bool all_fields) {
    if (rules && !rules->one_of.empty()) return rules->one_of.back();
    switch (type.kind) {
        case Kind::text:
            return "t\u00e9xt";
        case Kind::integer:
            return rules && rules->le ? static_cast<std::int64_t>(*rules->le) : 7;
        case Kind::real:
            return rules && rules->ge && rules->le ? (*rules->ge + *rules->le) / 2 : 2.5;
        case Kind::boolean:
            return true;
        case Kind::object:
            return Json::parse(R"({"z": [1, {"n": null}], "a": 1.5})");
        case Kind::list:
            return Json::array({sample(*type.item, nullptr, all_fields), sample(*type.item, nullptr, all_fields)});
        case Kind::map:
            return Json{{"second", sample(*type.item, nullptr, all_fields)},
                        {"first", sample(*type.item, nullptr, all_fields)}};
        case Kind::optional:
            return sample(*type.item, rules, all_fields);
        case Kind::record:
            return sample_record(type.record(), all_fields);
    }
    return nullptr;
}

Record build(const RecordType& type, const Json& input) {
    Record record(type.make(), type.destroy);
    validate(type, record.get(), input);
    return record;
}

TEST(RoundTrip, EveryRecordTypeIsRegisteredWithItsFieldsInStructOrder) {
    EXPECT_EQ(all_record_types().size(), 50U);
    for (const RecordType* type : all_record_types()) {
        SCOPED_TRACE(type->name);
        Record record(type->make(), type->destroy);
        for (std::size_t i = 1; i < type->fields.size(); ++i) {
            EXPECT_LT(type->fields[i - 1].get(record.get()), type->fields[i].get(record.get())) << type->fields[i].name;
        }
    }
}

TEST(RoundTrip, EveryFieldGivenDumpsAsGivenAndBuildsAnEqualRecord) {
    for (const RecordType* type : all_record_types()) {
        SCOPED_TRACE(type->name);
        const Json input = sample_record(*type, true);
        Record first = build(*type, input);
        const Json first_dump = dump(*type, first.get(), {});
        EXPECT_EQ(first_dump, input);
        EXPECT_EQ(dump(*type, first.get(), {.exclude_unset = true}), input);
        Record second = build(*type, first_dump);
        EXPECT_TRUE(type->equal(first.get(), second.get()));
        EXPECT_EQ(dump(*type, second.get(), {}), first_dump);
    }
}

TEST(RoundTrip, RequiredFieldsAloneBuildAgainWithTheSameMadeValues) {
    for (const RecordType* type : all_record_types()) {
        SCOPED_TRACE(type->name);
        Record first = build(*type, sample_record(*type, false));
        const Json first_dump = dump(*type, first.get(), {});
        Record second = build(*type, first_dump);
        EXPECT_TRUE(type->equal(first.get(), second.get()));
        EXPECT_EQ(dump(*type, second.get(), {}), first_dump);
    }
}

}  // namespace
}  // namespace kelvo::models::detail
