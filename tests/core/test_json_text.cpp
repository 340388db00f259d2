// Tests of JSON string escaping and unescaping, code point encoding, field picking
// at any depth and walking arrays of objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string Content(const TextBuffer& t)
{
    return std::string(t.CStr(), static_cast<size_t>(t.length > 0 ? t.length : 0));
}

TEST(JsonText, EscapeAppend)
{
    struct EscapeCase {
        std::string in;
        std::string out;
    };
    const EscapeCase cases[] = {
        {"", ""},
        {"\t\"\x01", "\\t\\\"\\u0001"},
        {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
        {std::string("a\0b\x1f", 4), "a\\u0000b\\u001f"},
        {"caf\xC3\xA9 / \x7f", "caf\xC3\xA9 / \x7f"},
        {"plain text", "plain text"},
    };
    for (const EscapeCase& c : cases) {
        TextBuffer t{};
        t.Assign("<", 1);  // appends after what is there
        JsonEscapeAppend(&t, c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(Content(t), "<" + c.out);
        t.Release();
    }
}

struct UnescapeCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(JsonText, UnescapeAppend)
{
    const UnescapeCase cases[] = {
        {"surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"upper-case pair", "x\\uD83D\\uDE00y", "x\xF0\x9F\x98\x80y"},
        {"lone high surrogate", "\\ud83d", kFffd},
        {"high surrogate then other escape", "\\ud83d\\u0041", kFffd + "A"},
        {"lone low surrogate", "\\ude00", kFffd},
        {"pair cut by the end", "\\ud83d\\ude0", kFffd + "de0"},
        {"zero", "a\\u0000b", "a" + kFffd + "b"},
        {"bad hex digit", "\\u12G4", "?12G4"},
        {"too short", "ab\\u12", "ab12"},
        {"two and three byte forms", "\\u00e9\\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {"short escapes", "\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"escaped quote, backslash, slash, other", "\\\"\\\\\\/\\x", "\"\\/x"},
        {"trailing backslash dropped", "ab\\", "ab"},
        {"raw UTF-8 passes", "\xC3\xA9", "\xC3\xA9"},
        {"empty", "", ""},
    };
    for (const UnescapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TextBuffer t{};
        JsonUnescapeAppend(&t, c.in.data(), c.in.data() + c.in.size());
        EXPECT_EQ(Content(t), c.out);
        t.Release();
    }
}

TEST(JsonText, AppendCodePoint)
{
    struct CodePointCase {
        uint32_t cp;
        std::string utf8;
    };
    const CodePointCase cases[] = {
        {0x41, "A"},
        {0x7F, "\x7f"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const CodePointCase& c : cases) {
        TextBuffer t{};
        JsonAppendCodePoint(&t, c.cp);
        EXPECT_EQ(Content(t), c.utf8) << std::hex << c.cp;
        t.Release();
    }
}

TEST(JsonText, ParseHex4)
{
    EXPECT_EQ(ParseHex4("0000"), 0);
    EXPECT_EQ(ParseHex4("ffFF"), 0xFFFF);
    EXPECT_EQ(ParseHex4("D83d"), 0xD83D);
    EXPECT_EQ(ParseHex4("12G4"), -1);
    EXPECT_EQ(ParseHex4("12 4"), -1);
    EXPECT_EQ(ParseHex4(""), -1);  // stops at the NUL, reads nothing beyond
    EXPECT_EQ(ParseHex4(nullptr), -1);
}

TEST(JsonText, GetString)
{
    const std::string longName(61, 'n');
    const std::string tooLong(62, 'n');
    struct GetCase {
        const char* name;
        std::string json;
        std::string field;
        int32_t found;
        std::string value;
    };
    const GetCase cases[] = {
        {"value equal to the name is skipped", R"({"a":"code","code":"A1"})", "code", 1, "A1"},
        {"number is not a string", R"({"code":5})", "code", 0, ""},
        {"white space around the colon", "{\"code\" \t\r\n: \n\"x y\"}", "code", 1, "x y"},
        {"nested at depth", R"({"outer":{"mid":[{"code":"deep"}]}})", "code", 1, "deep"},
        {"first string wins past a number", R"({"code":5,"x":{"code":"later"},"code":"last"})", "code", 1, "later"},
        {"escaped quote inside", R"({"k":"a\"b","z":"q"})", "k", 1, "a\"b"},
        {"unicode escapes", R"({"k":"x\ud83d\ude00\u0000"})", "k", 1, "x\xF0\x9F\x98\x80" + kFffd},
        {"unterminated value runs to the end", R"({"k":"abc)", "k", 1, "abc"},
        {"trailing backslash ends it", "{\"k\":\"ab\\", "k", 1, "ab"},
        {"null value", R"({"k":null})", "k", 0, ""},
        {"object value", R"({"k":{"j":1}})", "k", 0, ""},
        {"longer name does not match", R"({"kk":"x"})", "k", 0, ""},
        {"empty value", R"({"k":""})", "k", 1, ""},
        {"no colon", R"(["k","v"])", "k", 0, ""},
        {"61-character name", "{\"" + longName + "\":\"ok\"}", longName, 1, "ok"},
        {"62-character name", "{\"" + tooLong + "\":\"ok\"}", tooLong, 0, ""},
        {"empty text", "", "k", 0, ""},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        TextBuffer t{};
        t.Assign("before", 6);
        EXPECT_EQ(JsonGetString(c.json.c_str(), c.field.c_str(), &t), c.found);
        EXPECT_EQ(Content(t), c.found ? c.value : std::string("before"));
        t.Release();
    }
    TextBuffer t{};
    EXPECT_EQ(JsonGetString(nullptr, "k", &t), 0);
    EXPECT_EQ(JsonGetString("{\"k\":\"v\"}", nullptr, &t), 0);
    // A failed target is usable again once a value is found.
    t.FailAndFree();
    EXPECT_EQ(JsonGetString("{\"k\":\"v\"}", "k", &t), 1);
    EXPECT_EQ(Content(t), "v");
    EXPECT_FALSE(t.Failed());
    t.Release();
}

std::vector<std::string> AllObjects(const std::string& text, const char** finalCursor)
{
    std::vector<std::string> out;
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    const char* s = nullptr;
    const char* e = nullptr;
    while (JsonNextObject(&cursor, end, &s, &e)) out.emplace_back(s, e);
    *finalCursor = cursor;
    return out;
}

TEST(JsonText, NextObject)
{
    struct WalkCase {
        const char* name;
        std::string text;
        std::vector<std::string> objects;
    };
    const WalkCase cases[] = {
        {"brace in string, nested object", R"([{"a":"}"},{"b":{"c":1}}])", {R"({"a":"}"})", R"({"b":{"c":1}})"}},
        {"escaped quote in string", R"([{"a":"x\"}"} , {"d":2}])", {R"({"a":"x\"}"})", R"({"d":2})"}},
        {"unterminated object", R"([{"a":1},{"b":2)", {R"({"a":1})"}},
        {"no object", "[1,2,3]", {}},
        {"empty", "", {}},
        {"backslash at the very end", "[{\"a\":\"\\", {}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const char* cursor = nullptr;
        EXPECT_EQ(AllObjects(c.text, &cursor), c.objects);
        EXPECT_EQ(cursor, c.text.data() + c.text.size());
    }
    // Only the range before end is examined.
    const std::string text = R"({"a":1}{"b":2})";
    const char* cursor = text.data();
    const char* s = nullptr;
    const char* e = nullptr;
    EXPECT_EQ(JsonNextObject(&cursor, text.data() + 10, &s, &e), 1);
    EXPECT_EQ(JsonNextObject(&cursor, text.data() + 10, &s, &e), 0);
    EXPECT_EQ(cursor, text.data() + 10);
}

TEST(JsonText, CopyErrorText)
{
    const std::string long300(300, 'e');
    char target[kErrorTextSize];
    CopyErrorText(target, long300.c_str());
    EXPECT_EQ(std::string(target), long300.substr(0, 159));
    CopyErrorText(target, "short");
    EXPECT_STREQ(target, "short");
    CopyErrorText(target, nullptr);
    EXPECT_STREQ(target, "short");
    CopyErrorText(target, "");
    EXPECT_STREQ(target, "");
    CopyErrorText(nullptr, "x");
}

}  // namespace
