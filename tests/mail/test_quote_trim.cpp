// test_quote_trim.cpp - quote trimming of requester replies: plain-text cases with their
// priors, replies as common mail programs quote our own reply mail, signatures of
// requester priors, independence from the hash key, and the limits.
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_quote_shingles.h"
#include "mail/hv_quote_trim.h"
#include "mail/hv_reply_footer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// An earlier message of the ticket, given to the trimmer for comparison. requester is 1 for mail
// the requester wrote, whose signature is left out of the comparison, and 0 for our own mail.
struct Prior {
    std::string text;
    int32_t requester;
};

// A TextItemList owned by the test.
class Priors {
public:
    // Appends one node per prior in the given order. The order matters because the matcher's
    // limits on number and bytes are spent from the front of the list.
    explicit Priors(const std::vector<Prior>& priors)
    {
        list_ = TextItemList();
        list_.cachedCount = -1;
        for (const Prior& p : priors) {
            TextItemNode* node = AppendTextItem(&list_);
            node->text.Assign(p.text.data(), static_cast<int32_t>(p.text.size()));
            node->code = 1;
            // The flag carries who wrote the message, which decides whether a signature is
            // stripped before matching.
            node->flag = p.requester;
        }
    }
    ~Priors() { FreeTextItemList(&list_); }
    // The pointer is valid while this object lives, so callers keep the Priors in a local variable
    // across the call that uses it.
    const TextItemList* get() const { return &list_; }

private:
    TextItemList list_;
};

// rc is the number of lines removed, or 0 when the reply is returned as it came.
struct Trimmed {
    int rc;
    std::string out;
    hvmail_counters c;
};

// Runs the plain-text trimmer once with fresh counters and a fresh buffer, so cases cannot
// influence each other through them. The reply is passed as a terminated string without a length.
Trimmed Trim(const std::string& text, const std::vector<Prior>& priors = {})
{
    Priors list(priors);
    TextBuffer out;
    out.Init();
    Trimmed t;
    hvmail_counters_init(&t.c);
    t.rc = hvmail_trim_text_quotes(text.c_str(), list.get(), &out, &t.c);
    // The text has to be copied out before Release gives the buffer back.
    t.out.assign(out.CStr(), static_cast<size_t>(out.Length()));
    out.Release();
    return t;
}

// Our reply mail as the reply mail writer lays it out.
const char kAgentBody[] =
    "Hello Anna,\n\nWe have reset your password. Please sign in again and tell us if it works.\n\n"
    "Best regards,\nSupport Team\n";

// Ten lines in all: six of body, a blank one, the separator, the ticket line and the status
// sentence. There is no final line feed, so Quoted adds no extra line; the case that expects 10
// removed lines depends on this.
std::string AgentMailText()
{
    return std::string(kAgentBody) + "\n" + kReplyFooterSeparator + "\n" + kReplyFooterTicketLabel + "QX-1042\n" +
           kReplyFooterStatusSentence;
}

// The same words as AgentMailText in HTML form. The HTML tests quote this one but pass the text
// form as the prior, so matching has to work on words and not on markup.
std::string AgentMailHtml()
{
    return std::string("<p>Hello Anna,</p><p>We have reset your password. Please sign in again and tell us if it "
                       "works.</p><p>Best regards,<br>Support Team</p>") +
           kReplyFooterHtmlRule + kReplyFooterHtmlOpen + kReplyFooterTicketLabel + "QX-1042" + kReplyFooterHtmlBreak +
           kReplyFooterStatusSentence + kReplyFooterHtmlClose;
}

// Puts "> " before each line as a mail program does, and a bare ">" for an empty line. A text
// ending in a line feed gives one more ">" line: kAgentBody has six lines and becomes seven.
std::string Quoted(const std::string& text)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t lf = text.find('\n', start);
        std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        out += line.empty() ? ">\n" : "> " + line + "\n";
        // The last piece has no line feed after it, so the test comes after the line is written;
        // testing earlier would lose that piece.
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return out;
}

// One plain-text reply with its priors. expected is compared byte for byte, including line feeds
// at the end, and removed is the wanted return value.
struct TextCase {
    const char* name;
    std::string reply;
    std::vector<Prior> priors;
    std::string expected;
    int removed;
};

// Builds the table anew on each call. Tests also refer to rows by index, so new rows belong at the
// end.
std::vector<TextCase> TextCases()
{
    // These 21 words serve two rows. Repeated alone they are removed as known text; followed by
    // "it works now" on the same line, the whole line stays, because new words must not be lost.
    const std::string prior20 = "Please restart the service from the control panel and then send us the newest log "
                                "file from the logs folder today";
    // Four quoted lines of 199 bytes: the fourth gets the 3 bytes left of 600.
    std::vector<std::string> quotedLines;
    std::string longQuote;
    for (int i = 0; i < 4; i++) {
        std::string line;
        // "quoted0 " is 8 bytes and 25 copies make 200; dropping the last blank leaves 199. Three
        // lines use 597 bytes of the context budget.
        for (int k = 0; k < 25; k++) line += "quoted" + std::to_string(i) + " ";
        line.pop_back();
        quotedLines.push_back(line);
        longQuote += "> " + line + "\n";
    }
    // The "> " marks do not count against the 600 bytes: 3 x 199 + 3 is exactly 600 without them.
    std::string context = "> " + quotedLines[0] + "\n> " + quotedLines[1] + "\n> " + quotedLines[2] + "\n> quo [...]\n";
    // Removed lines include quoted blank ones: "new text on top" counts the "On Mon" line and
    // seven quoted lines, 8 in all. In "prior line repeated" the count of 3 covers the repeated
    // line, the blank line and the quote. When nothing is removed the reply keeps its final line
    // feed, as in the nine-word device line; after a cut, trailing blank lines go as well. A reply
    // that is nothing but quote is left whole.
    return {
        {"all quoted", "> one two three\n> four five six\n", {}, "> one two three\n> four five six\n", 0},
        {"new text on top",
         "Thanks, that fixed it.\n\nOn Mon, 2 Mar 2026, Support <s@example.com> wrote:\n" + Quoted(kAgentBody) + "\n\n",
         {},
         "Thanks, that fixed it.",
         8},
        {"interleaved answers",
         "> Which version do you run?\nVersion 4.2.\n\n" + longQuote +
             "Yes, every day.\n\n> Old bottom quote\n> more\n",
         {},
         "> Which version do you run?\nVersion 4.2.\n\n" + context + "Yes, every day.",
         2},
        {"interleaved with our footer",
         "> Did the restart help?\nYes it did.\n\n> Best regards,\n> Support Team\n> --\n> Ticket number: QX-1042\n> " +
             std::string(kReplyFooterStatusSentence) + "\nThanks again\n",
         {},
         "> Did the restart help?\nYes it did.\n\nThanks again",
         5},
        {"sent from my phone", "Hello there, all good.\n\nSent from my iPhone\n", {}, "Hello there, all good.", 1},
        {"nine-word device line",
         "Hello there.\n\nSent from my phone while walking to the bus\n",
         {},
         "Hello there.\n\nSent from my phone while walking to the bus\n",
         0},
        {"on without wrote", "On Monday we met at the office.\n> old\n", {}, "On Monday we met at the office.", 1},
        {"ticket token with a blank",
         "See this.\n\nTicket number: ABC 123\n",
         {},
         "See this.\n\nTicket number: ABC 123\n",
         0},
        {"one word after a quote",
         "New text above.\n> The quick brown fox jumps over the lazy dog\nYes\nsee you at the office tomorrow "
         "morning\n",
         {{"The quick brown fox jumps over the lazy dog.\nOther text: yes see you at the office", 0}},
         "New text above.\nYes\nsee you at the office tomorrow morning",
         1},
        {"prior line with a new sentence",
         "Hello,\n" + prior20 + " it works now\n\n> old quoted line\n",
         {{prior20, 0}},
         "Hello,\n" + prior20 + " it works now",
         1},
        {"prior line repeated", "Hello,\n" + prior20 + "\n\n> old quoted line\n", {{prior20, 0}}, "Hello,", 3},
        {"our text mail quoted",
         "It works now, thank you!\n\n" + Quoted(AgentMailText()),
         {{AgentMailText(), 0}},
         "It works now, thank you!",
         10},
    };
}

TEST(QuoteTrim, PlainTextCases)
{
    for (const TextCase& c : TextCases()) {
        Trimmed t = Trim(c.reply, c.priors);
        EXPECT_EQ(t.out, c.expected) << c.name;
        EXPECT_EQ(t.rc, c.removed) << c.name;
    }
    // Our status sentence wrapped by the requester's mail program is still ours.
    Trimmed wrapped = Trim("Great, thanks!\n\n> Hello,\n> --\n> Ticket number: QX-1042\n> You can check the status "
                           "of your request online at any\n>   time using this ticket number.\n");
    // The status sentence is split over two quoted lines with extra blanks in the second, so it
    // has to be recognised across the line break.
    EXPECT_EQ(wrapped.out, "Great, thanks!");
    // The separator, the ticket line and both halves of the status sentence count as header lines;
    // "Hello," is the fifth line removed but is no header.
    EXPECT_EQ(wrapped.c.tail.quote_units_header, 4);
    EXPECT_EQ(wrapped.c.tail.quote_units_removed, 5);

    // Index 2 is the "interleaved answers" row; a row inserted before it would change what is
    // tested here.
    Trimmed interleaved = Trim(TextCases()[2].reply);
    // The three regions are the question on top, the long quote in the middle and the two lines at
    // the bottom.
    EXPECT_EQ(interleaved.c.tail.quote_regions, 3);
    EXPECT_EQ(interleaved.c.tail.quote_interleaved, 1);
    // One line of the first region and four of the second, the last of them shortened. The first
    // region does not reduce the 600 bytes of the second, so the budget applies to each region.
    EXPECT_EQ(interleaved.c.tail.quote_units_context, 5);
    EXPECT_EQ(interleaved.c.tail.quote_struct, 1);
    EXPECT_EQ(interleaved.c.stats.quote_cut, 1);
}

TEST(QuoteTrim, ResultDoesNotDependOnTheKey)
{
    std::vector<std::string> first;
    // The key is kept between calls, so this setting holds for each Trim until it is set again.
    SetQuoteShingleKey(1);
    for (const TextCase& c : TextCases()) first.push_back(Trim(c.reply, c.priors).out);
    // The second key stays in force after this test. Later tests can run under it because results
    // must not depend on the key.
    SetQuoteShingleKey(0x9b1f3c4d5e6f7a81ull);
    std::vector<TextCase> cases = TextCases();
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(Trim(cases[i].reply, cases[i].priors).out, first[i]) << i;
    // Reading the key back shows that trimming did not replace it.
    EXPECT_EQ(QuoteShingleKey(), 0x9b1f3c4d5e6f7a81ull);
}

TEST(QuoteTrim, OutlookTextHeaderUnderRule)
{
    // The quoted mail carries no ">" marks. The rule and the header lines announce it, and the
    // prior confirms that the text below is ours.
    std::string reply = "It works now, thank you!\n\n________________________________\n"
                        "From: Helvane Support <support@example.com>\nSent: Monday, March 2, 2026 10:15\n"
                        "To: Anna <anna@example.org>\nSubject: Re: Password reset [QX-1042]\n\n" +
                        AgentMailText() + "\n";
    Trimmed t = Trim(reply, {{AgentMailText(), 0}});
    EXPECT_EQ(t.out, "It works now, thank you!");
    // The rule, From, Sent, To and Subject make five, and the separator, ticket line and status
    // sentence of our footer make three more.
    EXPECT_EQ(t.c.tail.quote_units_header, 8);
    // The quote counts as known, not structural, because it was found through the prior and not
    // through quote marks.
    EXPECT_EQ(t.c.tail.quote_known, 1);
    EXPECT_EQ(t.c.tail.quote_struct, 0);
    EXPECT_EQ(t.c.tail.quote_regions, 1);
    EXPECT_EQ(t.c.tail.quote_priors, 1);
    EXPECT_EQ(t.c.stats.quote_cut, 1);
}

// Results of both steps: acted, actions and c come from the detector, out and rich from the
// sanitizer that applied the actions.
struct HtmlTrim {
    int acted;
    std::vector<unsigned char> actions;
    hvmail_counters c;
    std::string out;
    hvmail_rich_counters rich;
};

// Detects the quotes and then rebuilds the body with the result. Actions are matched to units by
// position, so both calls must get the same HTML bytes; a change between them would shift the
// actions onto other units.
HtmlTrim DetectAndRebuild(const std::string& html, const std::vector<Prior>& priors)
{
    Priors list(priors);
    HtmlTrim r;
    hvmail_counters_init(&r.c);
    unsigned char* actions = nullptr;
    int32_t count = 0;
    r.acted =
        hvmail_detect_html_quotes(html.data(), static_cast<int64_t>(html.size()), list.get(), &actions, &count, &r.c);
    // The detector hands over an array the caller must free. It is null when there is nothing to
    // do, so the pointer is tested before copying.
    if (actions) r.actions.assign(actions, actions + count);
    free(actions);
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    // With no actions the sanitizer gets null and a count of 0 and keeps every unit.
    opts.unit_states = r.actions.empty() ? nullptr : r.actions.data();
    opts.unit_count = static_cast<int32_t>(r.actions.size());
    opts.context_budget = HVMAIL_QUOTE_CONTEXT_BYTES;
    EXPECT_GE(hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, &r.rich), 0);
    r.out.assign(out.CStr(), static_cast<size_t>(out.Length()));
    out.Release();
    return r;
}

TEST(QuoteTrim, HtmlRepliesOfCommonMailPrograms)
{
    const std::string ours = AgentMailHtml();
    struct Case {
        const char* name;
        std::string html;
        std::string expected;
        // True where the quote sits in a blockquote and is found by structure. False for the reply
        // that puts our mail in a plain div, where the match with the prior has to find it.
        bool quotedByAngle;
    } cases[] = {
        {"gmail",
         "<div dir=\"ltr\">It works now, thank you!</div><br><div class=\"gmail_quote\"><div dir=\"ltr\" "
         "class=\"gmail_attr\">On Mon, Mar 2, 2026 at 10:15 AM Helvane Support &lt;support@example.com&gt; "
         "wrote:<br></div><blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px 0.8ex;border-left:1px solid "
         "rgb(204,204,204);padding-left:1ex\">\n" +
             ours + "</blockquote></div>\n",
         "<p>It works now, thank you!</p>", true},
        {"thunderbird",
         "<html><body><p>It works now, thank you!</p>\n<div class=\"moz-cite-prefix\">On 02.03.26 10:15, Helvane "
         "Support wrote:<br></div>\n<blockquote type=\"cite\" cite=\"mid:hv.1.2.3@example.com\">" +
             ours + "</blockquote>\n</body></html>",
         "<p>It works now, thank you!</p>", true},
        {"outlook on the web",
         "<div>It works now, thank you!</div><hr style=\"display:inline-block;width:98%\" "
         "tabindex=\"-1\"><div id=\"divRplyFwdMsg\" dir=\"ltr\"><font face=\"Calibri\" "
         "style=\"font-size:11pt\"><b>From:"
         "</b> Helvane Support &lt;support@example.com&gt;<br><b>Sent:</b> Monday, March 2, 2026 10:15<br><b>To:</b> "
         "Anna<br><b>Subject:</b> Re: Password reset [QX-1042]</font><div>&nbsp;</div></div><div>" +
             ours + "</div>",
         "<p>It works now, thank you!</p>", false},
    };
    for (const Case& c : cases) {
        HtmlTrim r = DetectAndRebuild(c.html, {{AgentMailText(), 0}});
        EXPECT_GT(r.acted, 0) << c.name;
        EXPECT_EQ(r.out, c.expected) << c.name;
        // The first unit is the new text and must be kept. An empty list gives -1, so the check
        // fails instead of reading past the end.
        EXPECT_EQ(r.actions.empty() ? -1 : r.actions[0], 0) << c.name;
        // Detector and sanitizer split the HTML separately, so equal counts show that they agree
        // on the units.
        EXPECT_EQ(r.rich.units, static_cast<int32_t>(r.actions.size())) << c.name;
        EXPECT_EQ(r.rich.units_removed, r.acted) << c.name;
        EXPECT_EQ(r.c.tail.quote_units_removed, r.acted) << c.name;
        EXPECT_EQ(r.c.tail.quote_struct, c.quotedByAngle ? 1 : 0) << c.name;
        EXPECT_EQ(r.c.tail.quote_known, c.quotedByAngle ? 0 : 1) << c.name;
        EXPECT_GE(r.c.tail.quote_units_header, 2) << c.name;
        EXPECT_EQ(r.c.tail.quote_priors, 1) << c.name;
        EXPECT_EQ(r.c.stats.quote_cut, 1) << c.name;
    }
}

TEST(QuoteTrim, RequesterSignatureLeftOutOfPriors)
{
    // The body shares no word with the second line of the reply, so any match there must come from
    // the signature.
    const std::string body = "I cannot sign in since this morning, the page shows an error about an expired password.";
    const std::string reply = "one two three four five six\nThanks, Anna Smith, ACME Ltd.";
    // Returns how many words of the second reply line were found in the prior. Units follow the
    // lines of the reply, so units[1] is that line, with its five words Thanks, Anna, Smith, ACME
    // and Ltd.
    auto matchedInSecondLine = [&](const std::string& prior, int32_t requester) {
        Priors list({{prior, requester}});
        hvmail_quote_unit units[2];
        EXPECT_EQ(hvmail_match_priors(list.get(), reply.data(), static_cast<int64_t>(reply.size()), units, 2), 1);
        EXPECT_EQ(units[1].words, 5);
        return units[1].matched;
    };
    const std::string shortSignature = body + "\n\nThanks,\nAnna Smith\nACME Ltd.\n";
    EXPECT_EQ(matchedInSecondLine(shortSignature, 1), 0);
    // The same text sent by us keeps its signature, because our closing lines are what a quote of
    // our mail contains.
    EXPECT_EQ(matchedInSecondLine(shortSignature, 0), 5);
    // Seven lines from "Thanks," on are too many for a signature, so they stay in the prior and
    // match.
    const std::string sevenLines = body + "\n\nThanks,\nAnna Smith\nACME Ltd.\nSales\nPhone 1\nFax 2\nWeb 3\n";
    EXPECT_EQ(matchedInSecondLine(sevenLines, 1), 5);
    // The 2 is for both line feeds after the body: the cut falls at the start of the "Thanks,"
    // line.
    EXPECT_EQ(PriorLengthWithoutSignature(shortSignature.data(), shortSignature.size()), body.size() + 2);
    EXPECT_EQ(PriorLengthWithoutSignature("Thanks,\nAnna", 12), 12u);  // nothing would be left
}

TEST(QuoteTrim, Limits)
{
    const std::string quoted = "alpha bravo charlie delta echo foxtrot golf";
    const std::string reply = "new words on top here\n" + quoted;
    // Returns the matched words of the quoted line and, through used, how many priors were read. A
    // full match is 7, the number of words in quoted.
    auto matched = [&](const std::vector<Prior>& priors, int* used) {
        Priors list(priors);
        hvmail_quote_unit units[2];
        *used = hvmail_match_priors(list.get(), reply.data(), static_cast<int64_t>(reply.size()), units, 2);
        return units[1].matched;
    };
    std::vector<Prior> thirteen(12, Prior{"unrelated text of no interest to anybody at all", 0});
    thirteen.push_back({quoted, 0});
    int used = 0;
    // The fitting prior is the thirteenth, and reading stops after twelve.
    EXPECT_EQ(matched(thirteen, &used), 0);
    EXPECT_EQ(used, 12);
    // Removing one unrelated prior moves the fitting one to twelfth place, the last that is read.
    thirteen.erase(thirteen.begin());
    EXPECT_EQ(matched(thirteen, &used), 7);
    EXPECT_EQ(used, 12);

    std::string filler(HVMAIL_PRIOR_MAX_BYTES - 20, 'z');
    filler[100] = ' ';
    // The filler leaves 20 bytes: a blank and "alpha bravo charlie", which is 19. Three words in a
    // row are not enough for a match.
    EXPECT_EQ(matched({{filler + " " + quoted, 0}}, &used), 0);  // cut after its 19th byte of words
    // Here the priors share the same byte limit, so the second is cut to its first 20 bytes and
    // again offers three words.
    EXPECT_EQ(matched({{filler, 0}, {quoted, 0}}, &used), 0);
    EXPECT_EQ(used, 2);  // the second got 20 bytes
    std::string exact(HVMAIL_PRIOR_MAX_BYTES, 'z');
    EXPECT_EQ(matched({{exact, 0}, {quoted, 0}}, &used), 0);
    // The first prior uses up all bytes, and a prior that gets none is not counted.
    EXPECT_EQ(used, 1);
    // A cut never ends inside a UTF-8 character.
    std::string wide(HVMAIL_PRIOR_MAX_BYTES - 1, 'a');
    // The byte limit falls between the two bytes of this character.
    wide += "\xC3\xA9";
    EXPECT_EQ(matched({{wide, 0}}, &used), 0);

    std::string base;
    // Writes one line fewer than the limit, alternating new and quoted lines, so that there would
    // be something to trim.
    for (int i = 0; i < HVMAIL_QUOTE_LINES_MAX - 1; i++) base += i % 2 ? "> quoted\n" : "new\n";
    // Two more lines make one above the limit. The reply then comes back unchanged with 0, not
    // with an error.
    Trimmed over = Trim(base + "new\n> last");
    EXPECT_EQ(over.rc, 0);
    EXPECT_EQ(over.out, base + "new\n> last");
    // With one more line the reply is exactly at the limit and is still trimmed.
    EXPECT_GT(Trim(base + "> last").rc, 0);

    TextBuffer out;
    out.Init();
    // A null reply counts as empty, and the priors and counters may be null as well. A null output
    // buffer is an error, as the next call shows.
    EXPECT_EQ(hvmail_trim_text_quotes(nullptr, nullptr, &out, nullptr), 0);
    EXPECT_EQ(out.Length(), 0);
    EXPECT_EQ(hvmail_trim_text_quotes("x", nullptr, nullptr, nullptr), -1);
    out.Release();
}

}  // namespace
