// Tests of member reads bounded by their object: only the object's own top
// level counts, a broken or cut object gives nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_json_members.h"
#include "core/hv_text_buffer.h"

namespace {

// The member's string value, or "<none>".
std::string Member(const std::string& json, const std::string& name)
{
    const char* start = nullptr;
    const char* end = nullptr;
    if (!JsonWholeObject(json.data(), json.data() + json.size(), &start, &end)) return "<broken>";
    TextBuffer out{};
    std::string value = JsonMemberString(start, end, name.c_str(), &out) ? std::string(out.CStr()) : "<none>";
    out.Release();
    return value;
}

TEST(JsonMembers, OnlyTheObjectsOwnLevelCounts)
{
    struct Case {
        std::string json, name, value;
    } cases[] = {
        {"{\"id\":\"m1\",\"text\":\"hi\"}", "text", "hi"},
        {" {\"from\":{\"id\":\"u9\"},\"id\":\"m5\"}", "id", "m5"},
        {"{\"from\":{\"id\":\"u9\"}}", "id", "<none>"},
        {"{\"a\":[{\"text\":\"inner\"}],\"b\":1}", "text", "<none>"},
        {"{\"text\":1,\"x\":\"text\"}", "text", "<none>"},
        {"{\"k\":\"a\\\"b\\\\\",\"text\":\"\\u00e9\\n\"}", "text", "\xc3\xa9\n"},
        {"{\"s\":\"{[\\\"\",\"text\":\"after\"}", "text", "after"},
        {"{\"id\":\"m1\",\"text\":\"cut", "text", "<broken>"},
        {"{\"a\":[1,2}", "a", "<broken>"},
        {"[{\"id\":\"x\"}]", "id", "<broken>"},
        {"{}", "id", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, Member(c.json, c.name)) << c.json;
}

TEST(JsonMembers, NestedObjectsAndArrays)
{
    std::string json = "{\"data\":[{\"id\":\"1\"},{\"id\":\"2\"}],\"error\":{\"message\":\"no\"}} trailing";
    const char* start = nullptr;
    const char* end = nullptr;
    ASSERT_EQ(1, JsonWholeObject(json.data(), json.data() + json.size(), &start, &end));
    EXPECT_EQ(json.find(" trailing"), static_cast<size_t>(end - json.data()));
    const char* a = nullptr;
    const char* b = nullptr;
    ASSERT_EQ(1, JsonMemberObject(start, end, "data", '[', &a, &b));
    EXPECT_EQ("[{\"id\":\"1\"},{\"id\":\"2\"}]", std::string(a, b));
    EXPECT_EQ(0, JsonMemberObject(start, end, "data", '{', &a, &b));
    ASSERT_EQ(1, JsonMemberObject(start, end, "error", '{', &a, &b));
    TextBuffer out{};
    EXPECT_EQ(1, JsonMemberString(a, b, "message", &out));
    EXPECT_STREQ("no", out.CStr());
    out.Release();
}

}  // namespace
