// Expected values were produced once with Python 3.11 (str and bytes methods on the same inputs).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace kelvo::text {
namespace {

TEST(Text, WhiteSpaceIsPythonsSet) {
    const std::vector<char32_t> expected = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                            0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                            0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    std::vector<char32_t> found;
    for (char32_t cp = 0; cp < 0x110000; ++cp)
        if (is_space(cp)) found.push_back(cp);
    EXPECT_EQ(found, expected);
}

TEST(Text, StripAndBlank) {
    struct Case {
        std::string in, both, left, right;
        bool blank;
    };
    const Case cases[] = {
        {" \011 a b \012", "a b", "a b \012", " \011 a b", false},
        {"\343\200\200x\302\240", "x", "x\302\240", "\343\200\200x", false},
        {"\342\200\213 x \342\200\213", "\342\200\213 x \342\200\213", "\342\200\213 x \342\200\213", "\342\200\213 x \342\200\213", false},
        {"\034\037y\302\205", "y", "y\302\205", "\034\037y", false},
        {"", "", "", "", true},
        {"   ", "", "", "", true},
        {"a", "a", "a", "a", false},
        {"\342\200\250\342\200\251z\342\200\257\342\201\237", "z", "z\342\200\257\342\201\237", "\342\200\250\342\200\251z", false},
        {"\302\240\341\232\200", "", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(strip(c.in), c.both);
        EXPECT_EQ(lstrip(c.in), c.left);
        EXPECT_EQ(rstrip(c.in), c.right);
        EXPECT_EQ(is_blank(c.in), c.blank);
    }
}

TEST(Text, SplitOnWhiteSpace) {
    struct Case {
        std::string in;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"  a  b\343\200\200c\302\240d\012", {"a", "b", "c", "d"}},
        {"", {}},
        {" \011 ", {}},
        {"one", {"one"}},
        {"x\342\200\213y z", {"x\342\200\213y", "z"}},
        {"a\034b\035c\036d\037e", {"a", "b", "c", "d", "e"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.in), c.words) << c.in;
}

TEST(Text, SplitlinesAtEveryBoundary) {
    struct Case {
        std::string in;
        std::vector<std::string> lines, with_ends;
    };
    const Case cases[] = {
        {"a\012b\015\012c\015d", {"a", "b", "c", "d"}, {"a\012", "b\015\012", "c\015", "d"}},
        {"a\012", {"a"}, {"a\012"}},
        {"\012\012", {"", ""}, {"\012", "\012"}},
        {"", {}, {}},
        {"x\013y\014z\0341\0352\0363\302\2054\342\200\2505\342\200\2516", {"x", "y", "z", "1", "2", "3", "4", "5", "6"}, {"x\013", "y\014", "z\034", "1\035", "2\036", "3\302\205", "4\342\200\250", "5\342\200\251", "6"}},
        {"a\015\012\015\012b", {"a", "", "b"}, {"a\015\012", "\015\012", "b"}},
        {"no break\037", {"no break\037"}, {"no break\037"}},
        // Invalid bytes next to boundaries: a cut-short sequence never swallows the boundary after it.
        {"\342\n\302\302\205x\205y\342\200\342\200\250z", {"\342", "\302", "x\205y\342\200", "z"},
         {"\342\n", "\302\302\205", "x\205y\342\200\342\200\250", "z"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitlines(c.in), c.lines) << c.in;
        EXPECT_EQ(splitlines(c.in, true), c.with_ends) << c.in;
    }
}

TEST(Text, DecodeLossyReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"\377", "\357\277\275"},
        {"a\342\202", "a\357\277\275"},
        {"\342\202\254", "\342\202\254"},
        {"\360\200\200", "\357\277\275\357\277\275\357\277\275"},
        {"\355\240\200", "\357\277\275\357\277\275\357\277\275"},
        {"\300\257", "\357\277\275\357\277\275"},
        {"\364\220\200\200", "\357\277\275\357\277\275\357\277\275\357\277\275"},
        {"\342(\241", "\357\277\275(\357\277\275"},
        {"\360\237\230", "\357\277\275"},
        {"\360\237\230\200x", "\360\237\230\200x"},
        {"\200\200", "\357\277\275\357\277\275"},
        {"\340\200\200", "\357\277\275\357\277\275\357\277\275"},
        {"\361\200\200\303\251", "\357\277\275\303\251"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
        EXPECT_EQ(cp_len(c.in), cp_len(c.out)) << c.in;
    }
}

TEST(Text, CodePointSlices) {
    const std::string s = "h\303\251llo \360\237\230\200w\303\266rld";
    EXPECT_EQ(cp_len(s), 12u);
    struct Case {
        std::optional<long long> start, stop;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "h\303\251llo \360\237\230\200w\303\266rld"},
        {0, 3, "h\303\251l"},
        {2, std::nullopt, "llo \360\237\230\200w\303\266rld"},
        {-3, std::nullopt, "rld"},
        {std::nullopt, -2, "h\303\251llo \360\237\230\200w\303\266r"},
        {-100, 2, "h\303\251"},
        {5, 100, " \360\237\230\200w\303\266rld"},
        {4, 2, ""},
        {-2, -5, ""},
        {6, 7, "\360\237\230\200"},
        {100, std::nullopt, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cp_slice(s, c.start, c.stop), c.out) << c.start.value_or(999) << ":" << c.stop.value_or(999);
}

TEST(Text, FullCaseMapping) {
    struct Case {
        std::string in, lower, upper;
    };
    const Case cases[] = {
        {"Hello World", "hello world", "HELLO WORLD"},
        {"\304\260stanbul", "i\314\207stanbul", "\304\260STANBUL"},
        {"stra\303\237e", "stra\303\237e", "STRASSE"},
        {"\316\237\316\224\316\237\316\243 \316\237\316\243", "\316\277\316\264\316\277\317\202 \316\277\317\202", "\316\237\316\224\316\237\316\243 \316\237\316\243"},
        {"\305\211", "\305\211", "\312\274N"},
        {"\357\254\201x", "\357\254\201x", "FIX"},
        {"\307\205", "\307\206", "\307\204"},
        {"caf\303\211 \303\205ngstr\303\266m", "caf\303\251 \303\245ngstr\303\266m", "CAF\303\211 \303\205NGSTR\303\226M"},
        {"\360\220\220\200\360\220\220\250", "\360\220\220\250\360\220\220\250", "\360\220\220\200\360\220\220\200"},
        {"\341\272\236", "\303\237", "\341\272\236"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lower(c.in), c.lower) << c.in;
        EXPECT_EQ(upper(c.in), c.upper) << c.in;
    }
}

TEST(Text, MarkupEscapes) {
    const struct {
        std::string in, xml, html;
    } cases[] = {
        {R"(Tom & 'Jerry' <b a="1">)", "Tom &amp; &apos;Jerry&apos; &lt;b a=&quot;1&quot;&gt;",
         "Tom &amp; &#x27;Jerry&#x27; &lt;b a=&quot;1&quot;&gt;"},
        {std::string("a\tb\nc\rd", 7), std::string("a\tb\nc\rd", 7), std::string("a\tb\nc\rd", 7)},
        {std::string("a\0b\x01"
                     "c\x1f\x7f",
                     7),
         "a b c  ",
         std::string("a\0b\x01"
                     "c\x1f\x7f",
                     7)},
        {"caf\303\251 \360\237\216\254", "caf\303\251 \360\237\216\254", "caf\303\251 \360\237\216\254"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_escape(c.in), c.xml) << c.in;
        EXPECT_EQ(html_escape(c.in), c.html) << c.in;
    }
}

TEST(Text, PluralCountsTheNoun) {
    EXPECT_EQ(plural(1, "beat"), "1 beat");
    EXPECT_EQ(plural(0, "character"), "0 characters");
    EXPECT_EQ(plural(2, "person", "people"), "2 people");
    EXPECT_EQ(plural(1, "person", "people"), "1 person");
}

}  // namespace
}  // namespace kelvo::text
