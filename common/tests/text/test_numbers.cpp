// Expected values were produced once with Python 3.11 (repr, round and json.dumps on the same inputs).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "text/dumps.hpp"
#include "text/numbers.hpp"

namespace kelvo::text {
namespace {

TEST(Numbers, FloatRepr) {
    struct Case {
        double x;
        std::string repr;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e+16, "1e+16"},
        {1000000000000000.0, "1000000000000000.0"},
        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {1.5e+16, "1.5e+16"},
        {3.0, "3.0"},
        {-2.5, "-2.5"},
        {0.3333333333333333, "0.3333333333333333"},
        {66.66666666666666, "66.66666666666666"},
        {5e-324, "5e-324"},
        {1.7976931348623157e+308, "1.7976931348623157e+308"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.00012345, "0.00012345"},
        {1.2345e-05, "1.2345e-05"},
        {1e+22, "1e+22"},
        {1e+23, "1e+23"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {6.02214076e+23, "6.02214076e+23"},
        {-1e-07, "-1e-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.repr);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(float_repr(inf), "inf");
    EXPECT_EQ(float_repr(-inf), "-inf");
    EXPECT_EQ(float_repr(std::nan("")), "nan");
}

TEST(Numbers, RoundHalfToEven) {
    struct Case {
        double x, rounded;
    };
    const Case cases[] = {
        {0.5, 0.0},
        {1.5, 2.0},
        {2.5, 2.0},
        {-0.5, 0.0},
        {-1.5, -2.0},
        {2.4999999999999996, 2.0},
        {3.7, 4.0},
        {-3.7, -4.0},
        {1e+300, 1e+300},
        {4503599627370497.0, 4503599627370497.0},
    };
    for (const auto& c : cases) EXPECT_EQ(py_round(c.x), c.rounded) << float_repr(c.x);
}

TEST(Numbers, RoundToPlacesUsesTheExactBinaryValue) {
    struct Case {
        double x;
        int places;
        double rounded;
    };
    const Case cases[] = {
        {2.675, 2, 2.67},
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {1.005, 2, 1.0},
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-0.5, 0, -0.0},
        {0.30000000000000004, 1, 0.3},
        {1234.5678, -2, 1200.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {1250.0000000000002, -2, 1300.0},
        {-1250.0, -2, -1200.0},
        {5000.0, -4, 0.0},
        {6000.0, -4, 10000.0},
        {49.99, -2, 0.0},
        {99999.0, -1, 100000.0},
        {1e+300, -299, 1e+300},
        {123.456, 10, 123.456},
        {0.1, 400, 0.1},
        {1.23456789e-10, 12, 1.23e-10},
        {15.0, -1, 20.0},
        {25.0, -1, 20.0},
        {0.045, 2, 0.04},
        {7.0, -308, 0.0},
    };
    // Compared through repr so that the sign of a zero counts too.
    for (const auto& c : cases)
        EXPECT_EQ(float_repr(py_round_n(c.x, c.places)), float_repr(c.rounded))
            << float_repr(c.x) << ", " << c.places;
    EXPECT_TRUE(std::isinf(py_round_n(std::numeric_limits<double>::infinity(), 2)));
    EXPECT_THROW(py_round_n(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(Dumps, MatchesPythonJsonDumps) {
    struct Case {
        std::string input, ascii, unicode, compact, indent1;
    };
    const Case cases[] = {
        {"{\"a\": 1, \"b\": [1.0, 2.5, null, true, false], \"c\": \"h\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f\"}", "{\"a\": 1, \"b\": [1.0, 2.5, null, true, false], \"c\": \"h\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f\"}", "{\"a\": 1, \"b\": [1.0, 2.5, null, true, false], \"c\": \"h\303\251 \360\237\230\200 \\\"q\\\" \\\\ \\n\\t\\u0001\177\"}", "{\"a\":1,\"b\":[1.0,2.5,null,true,false],\"c\":\"h\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f\"}", "{\012 \"a\": 1,\012 \"b\": [\012  1.0,\012  2.5,\012  null,\012  true,\012  false\012 ],\012 \"c\": \"h\303\251 \360\237\230\200 \\\"q\\\" \\\\ \\n\\t\\u0001\177\"\012}"},
        {"[]", "[]", "[]", "[]", "[]"},
        {"{}", "{}", "{}", "{}", "{}"},
        {"[[], {}, [1, [2]]]", "[[], {}, [1, [2]]]", "[[], {}, [1, [2]]]", "[[],{},[1,[2]]]", "[\012 [],\012 {},\012 [\012  1,\012  [\012   2\012  ]\012 ]\012]"},
        {"{\"z\": 1, \"a\": {\"k\": 1e-05, \"m\": 1e16, \"n\": -0.0, \"o\": 123456789}}", "{\"z\": 1, \"a\": {\"k\": 1e-05, \"m\": 1e+16, \"n\": -0.0, \"o\": 123456789}}", "{\"z\": 1, \"a\": {\"k\": 1e-05, \"m\": 1e+16, \"n\": -0.0, \"o\": 123456789}}", "{\"z\":1,\"a\":{\"k\":1e-05,\"m\":1e+16,\"n\":-0.0,\"o\":123456789}}", "{\012 \"z\": 1,\012 \"a\": {\012  \"k\": 1e-05,\012  \"m\": 1e+16,\012  \"n\": -0.0,\012  \"o\": 123456789\012 }\012}"},
        {"\"\\u2028\\u00a0\"", "\"\\u2028\\u00a0\"", "\"\342\200\250\302\240\"", "\"\\u2028\\u00a0\"", "\"\342\200\250\302\240\""},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        {"{\"\\u00fcber\": \"\\u4e2d\\u6587\"}", "{\"\\u00fcber\": \"\\u4e2d\\u6587\"}", "{\"\303\274ber\": \"\344\270\255\346\226\207\"}", "{\"\\u00fcber\":\"\\u4e2d\\u6587\"}", "{\012 \"\303\274ber\": \"\344\270\255\346\226\207\"\012}"},
    };
    DumpsOptions unicode;
    unicode.ensure_ascii = false;
    DumpsOptions indent1 = unicode;
    indent1.indent = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto doc = nlohmann::ordered_json::parse(c.input);
        EXPECT_EQ(dumps(doc), c.ascii);
        EXPECT_EQ(dumps(doc, unicode), c.unicode);
        EXPECT_EQ(dumps(doc, compact_dumps()), c.compact);
        EXPECT_EQ(dumps(doc, indent1), c.indent1);
    }
}

TEST(Dumps, NonFiniteNumbersAndBadText) {
    const double inf = std::numeric_limits<double>::infinity();
    const nlohmann::ordered_json special = {std::nan(""), inf, -inf};
    EXPECT_EQ(dumps(special), "[NaN, Infinity, -Infinity]");
    DumpsOptions strict;
    strict.allow_nan = false;
    EXPECT_THROW(dumps(special, strict), std::invalid_argument);
    // Bytes that are not UTF-8 are written as U+FFFD rather than passed through.
    const nlohmann::ordered_json bad = std::string("a\xff" "b");
    EXPECT_EQ(dumps(bad), "\"a\\ufffdb\"");
    EXPECT_EQ(dumps(bad, compact_dumps(false)), "\"a\xef\xbf\xbd" "b\"");
}

TEST(Numbers, PythonFloatAndIntOfText) {
    struct Case {
        std::string text;
        std::optional<double> as_float;
        std::optional<long long> as_int;
    };
    const Case cases[] = {
        {" 1.5\n", 1.5, std::nullopt}, {"+2", 2.0, 2},       {"-0", -0.0, 0},         {"1_000", 1000.0, 1000},
        {"1__0", std::nullopt, std::nullopt}, {"_1", std::nullopt, std::nullopt},    {".5", 0.5, std::nullopt},
        {"5.", 5.0, std::nullopt}, {"1e3", 1000.0, std::nullopt}, {"1e", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},        {"abc", std::nullopt, std::nullopt},
        {"1e400", std::numeric_limits<double>::infinity(), std::nullopt}, {"\u3000 7 ", 7.0, 7},
    };
    for (const Case& c : cases) {
        if (c.as_float) EXPECT_EQ(py_float(c.text), *c.as_float) << c.text;
        else EXPECT_THROW(py_float(c.text), std::invalid_argument) << c.text;
        if (c.as_int) EXPECT_EQ(py_int(c.text), *c.as_int) << c.text;
        else EXPECT_THROW(py_int(c.text), std::invalid_argument) << c.text;
    }
    EXPECT_TRUE(std::isnan(py_float("-NaN")));
    EXPECT_EQ(py_float("-Infinity"), -std::numeric_limits<double>::infinity());
    try {
        py_float("4.5x");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: '4.5x'");
    }
}

}  // namespace
}  // namespace kelvo::text
