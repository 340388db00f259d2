// Knowledge text sectioning: headings and fences by kind, paragraph packing,
// long paragraphs and lines, titles and the section limit.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "knowledge/hv_knowledge_sections.h"

namespace {

// Checks how text is cut into titled sections, by kind: 0 plain text, 1 markdown, 2 text made from
// HTML. CutText runs the cutter, checks the bounds of each section and copies titles and bodies
// out, so the tests can compare plain strings. The return code is the number of sections, or
// negative on failure. The last test compares the two other ways into the cutter, CutKnowledgeFile
// and SplitKnowledgeText, with the direct call.
struct Cut {
    int rc;
    std::vector<KnowledgeSectionText> sections;
};

Cut CutText(const std::string& text, int kind, const char* title = "guide")
{
    KnowledgeSectionList list = {nullptr, 0, 0};
    Cut c;
    c.rc = CutTextIntoSections(text.data(), text.size(), kind, title, &list);
    // A section holds no text of its own, only an offset and a length into the input, so the body
    // is taken from the caller's text. The title belongs to the list and is copied before the list
    // is freed.
    for (int32_t i = 0; i < list.count; i++) {
        const KnowledgeSection& s = list.items[i];
        EXPECT_EQ(i, s.ordinal);
        EXPECT_LE(s.length, (uint32_t)HV_SECTION_BODY_MAX);
        EXPECT_LE((size_t)s.offset + s.length, text.size());
        c.sections.push_back({s.title, text.substr(s.offset, s.length)});
    }
    FreeKnowledgeSections(&list);
    return c;
}

std::vector<std::string> Titles(const Cut& c)
{
    std::vector<std::string> t;
    for (const auto& s : c.sections) t.push_back(s.title);
    return t;
}

std::string Paragraph(char letter, size_t length)
{
    return std::string(length, letter);
}

}  // namespace

TEST(KnowledgeSections, HeadingsAndFencesByKind)
{
    using V = std::vector<std::string>;
    // Markdown takes one to three hashes followed by a space or the line end, indented by up to
    // three spaces; HTML text takes a single hash only. A fence hides headings until a closer at
    // least as long as its opener, so "~~~" does not close "~~~~". For HTML text only exactly
    // three backticks count, so "````" opens nothing and "# b" after it is a heading.
    struct Case {
        const char* what;
        std::string text;
        int kind;
        V titles;
        V bodies;
    } cases[] = {
        {"empty", "", 1, {}, {}},
        {"blank", " \n\t\n\r\n", 0, {}, {}},
        {"markdown headings",
         "intro\n# Install\nstep one\n## Configure\nstep two\n",
         1,
         {"guide", "Install", "Configure"},
         {"intro", "step one", "step two"}},
        {"four hashes and glued hash are text", "#### Deep\n#NoSpace\n", 1, {"guide"}, {"#### Deep\n#NoSpace"}},
        {"closing run removed", "## Notes ##\nbody\n", 1, {"Notes"}, {"body"}},
        {"glued closing hash kept", "## Room#\nbody\n", 1, {"Room#"}, {"body"}},
        {"lone hash takes the default title", "#\nbody\n", 1, {"guide"}, {"body"}},
        {"indented heading", "   # Three\nbody\n    # Four\n", 1, {"Three"}, {"body\n    # Four"}},
        {"backtick fence",
         "```\n# Not a heading\n```\n# Real\nx\n",
         1,
         {"guide", "Real"},
         {"```\n# Not a heading\n```", "x"}},
        {"tilde fence, shorter closer",
         "~~~~\n# In\n~~~\n# Still in\n~~~~\n# Out\ny",
         1,
         {"guide", "Out"},
         {"~~~~\n# In\n~~~\n# Still in\n~~~~", "y"}},
        {"html heading levels", "# Page\n## x\ntext\n", 2, {"Page"}, {"## x\ntext"}},
        {"html fence of exactly three", "```\n# a\n```\n````\n# b\n", 2, {"guide", "b"}, {"```\n# a\n```\n````", ""}},
        {"plain text has no headings", "# Title\nbody\n", 0, {"guide"}, {"# Title\nbody"}},
        {"first line keeps its indentation", "\n\n   indented\nnext\n", 0, {"guide"}, {"   indented\nnext"}},
    };
    for (const Case& c : cases) {
        Cut cut = CutText(c.text, c.kind);
        // A trailing section with an empty body is never added.
        V bodies;
        for (const auto& b : c.bodies)
            if (!b.empty()) bodies.push_back(b);
        V got;
        for (const auto& s : cut.sections) got.push_back(s.body);
        V titles = c.titles;
        // Drops the titles that lost their body. This cuts from the end, so a case may have an
        // empty body only in last place: in the HTML fence case "b" goes and "guide" stays.
        if (titles.size() > bodies.size()) titles.resize(bodies.size());
        EXPECT_EQ((int)bodies.size(), cut.rc) << c.what;
        EXPECT_EQ(titles, Titles(cut)) << c.what;
        EXPECT_EQ(bodies, got) << c.what;
    }
}

TEST(KnowledgeSections, ParagraphsArePackedUpTo3072Bytes)
{
    std::string text;
    // Each paragraph takes 998 + 2 = 1000 bytes. Three with their separators make 2998; a fourth
    // would make 3998, over 3072. Ten paragraphs are therefore split 3, 3, 3 and 1.
    for (int i = 0; i < 10; i++) text += Paragraph((char)('a' + i), 998) + "\n\n";
    ASSERT_EQ(10000u, text.size());
    Cut cut = CutText(text, 0);
    ASSERT_EQ(4, cut.rc);
    EXPECT_EQ((std::vector<std::string>{"guide (part 1)", "guide (part 2)", "guide (part 3)", "guide (part 4)"}),
              Titles(cut));
    EXPECT_EQ(Paragraph('a', 998) + "\n\n" + Paragraph('b', 998) + "\n\n" + Paragraph('c', 998), cut.sections[0].body);
    EXPECT_EQ(Paragraph('j', 998), cut.sections[3].body);

    // Without a title the part number stands alone, with no space before it.
    Cut untitled = CutText(Paragraph('x', 2000) + "\n\n" + Paragraph('y', 2000), 0, "");
    EXPECT_EQ((std::vector<std::string>{"(part 1)", "(part 2)"}), Titles(untitled));

    // A long paragraph is cut at lines; a longer line at character boundaries.
    std::string lines;
    // Eight lines without a blank line between them are one paragraph of 8000 bytes. Three lines
    // fit in a section, giving 3, 3 and 2.
    for (int i = 0; i < 8; i++) lines += Paragraph((char)('a' + i), 999) + "\n";
    Cut byLines = CutText(lines, 0);
    ASSERT_EQ(3, byLines.rc);
    // The line feed at the cut is not part of the body, hence 2999.
    EXPECT_EQ(3u * 1000 - 1, byLines.sections[0].body.size());
    std::string euro;
    // One section holds 3072 / 3 = 1024 euro signs, so 3334 of them need four.
    for (int i = 0; i < 3334; i++) euro += "\xE2\x82\xAC";  // 10,002 bytes, no line feed
    Cut longLine = CutText(euro, 1);
    ASSERT_EQ(4, longLine.rc);
    std::string joined;
    for (const auto& s : longLine.sections) {
        EXPECT_EQ(0u, s.body.size() % 3);
        EXPECT_EQ('\xE2', s.body[0]);
        joined += s.body;
    }
    // Cutting inside a line drops nothing: the parts joined give the input back.
    EXPECT_EQ(euro, joined);
}

TEST(KnowledgeSections, TitlesAndLimits)
{
    std::string longTitle;
    for (int i = 0; i < 60; i++) longTitle += "\xC3\xA9";  // 120 bytes
    longTitle = "ab" + longTitle + longTitle;              // 242 bytes, 2-byte characters from offset 2
    Cut cut = CutText("# " + longTitle + "\nbody\n", 1);
    ASSERT_EQ(1, cut.rc);
    // 2 + 79 * 2 = 160, so the cut falls right after a whole two-byte character.
    EXPECT_EQ(160u, cut.sections[0].title.size());
    EXPECT_EQ(longTitle.substr(0, 160), cut.sections[0].title);

    char title[HV_SECTION_TITLE_SIZE];
    // Control characters count as spaces, and spaces at both ends are removed. The literal is
    // split because \x01 would otherwise take the B as a hex digit.
    MakeSectionTitle(" \tA\x01"
                     "B\x7F  ",
                     8, title);
    EXPECT_STREQ("A B", title);

    std::string many;
    // Every "# h" with its one-line body is a section, so this reaches the limit of 4096 exactly;
    // one more makes the whole cut fail with -2.
    for (int i = 0; i < 4096; i++) many += "# h\nx\n";
    EXPECT_EQ(4096, CutText(many, 1).rc);
    EXPECT_EQ(-2, CutText(many + "# h\nx\n", 1).rc);

    KnowledgeSectionList list = {nullptr, 0, 0};
    // Bad arguments give -3: an unknown kind, no text with a length of 1, or no list to fill.
    EXPECT_EQ(-3, CutTextIntoSections("x", 1, 3, "t", &list));
    EXPECT_EQ(-3, CutTextIntoSections(nullptr, 1, 0, "t", &list));
    EXPECT_EQ(-3, CutTextIntoSections("x", 1, 0, "t", nullptr));
}

TEST(KnowledgeSections, FileCutAndThePanelsSplitAgree)
{
    std::string text = "intro\n# Install\n" + Paragraph('s', 4000) + "\n\n# Use\nrun it\n";
    std::vector<KnowledgeSectionText> sections;
    std::string error;
    // Returns 1 for success, not the number of sections. The default title is the file name
    // without its folder and last extension, so the ".v2" stays.
    ASSERT_EQ(1, CutKnowledgeFile("docs/My Guide.v2.md", 1, text.data(), text.size(), &sections, &error));
    // The intro, two parts of Install (4000 bytes do not fit in 3072) and Use.
    ASSERT_EQ(4u, sections.size());
    EXPECT_EQ("My Guide.v2", sections[0].title);
    EXPECT_EQ("Install (part 1)", sections[1].title);
    EXPECT_EQ("Use", sections[3].title);

    KnowledgeSectionList a = {nullptr, 0, 0}, b = {nullptr, 0, 0};
    ASSERT_EQ(4, CutTextIntoSections(text.data(), text.size(), 1, "My Guide.v2", &a));
    // Both calls must give the same offsets, lengths and titles, or the same text would be divided
    // differently depending on the caller.
    ASSERT_EQ(4, SplitKnowledgeText(text.data(), text.size(), 1, "My Guide.v2", &b));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(a.items[i].offset, b.items[i].offset);
        EXPECT_EQ(a.items[i].length, b.items[i].length);
        EXPECT_STREQ(a.items[i].title, b.items[i].title);
        EXPECT_EQ(sections[i].body, text.substr(a.items[i].offset, a.items[i].length));
    }
    FreeKnowledgeSections(&a);
    FreeKnowledgeSections(&b);

    std::string many;
    for (int i = 0; i < 4097; i++) many += "# h\nx\n";
    EXPECT_EQ(0, CutKnowledgeFile("a.md", 1, many.data(), many.size(), &sections, &error));
    EXPECT_EQ("it has more than 4096 sections", error);
    EXPECT_EQ(0, CutKnowledgeFile("a.md", 7, "x", 1, &sections, &error));
    EXPECT_EQ("the text could not be cut into sections", error);
    // An empty file is a success with no sections. The vector is the one filled by the first call,
    // so old sections must not remain in it.
    EXPECT_EQ(1, CutKnowledgeFile("empty.txt", 0, "", 0, &sections, &error));
    EXPECT_TRUE(sections.empty());
}
