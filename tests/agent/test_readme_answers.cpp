// The README answers a new user's questions where they look for them: each
// answer below must stand in the section named beside it (line breaks and
// runs of blanks count as one blank).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// The README's sections by heading ("## First start"), each with its text up to the next heading, blanks folded.
std::map<std::string, std::string> ReadmeSections()
{
    // HV_SOURCE_DIR has to come from the build. If the file can't be opened, the loop reads
    // nothing, the map stays empty and each answer is reported as absent.
    std::ifstream in(std::string(HV_SOURCE_DIR) + "/README.md");
    std::map<std::string, std::string> sections;
    std::string heading, line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests just the start of the line. "# " and "#### " lines match
        // neither prefix and count as text, while a "### " heading ends the "## " section above
        // it. The whole line becomes the key, so even a trailing blank would make a different
        // section.
        if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
            heading = line;
            continue;
        }
        // Text before the first heading collects under the empty key, and a heading that occurs
        // twice adds to the same entry.
        std::string& text = sections[heading];
        std::istringstream words(line);
        // Words are joined across lines as well as within them: "a block of" at the end of one
        // line and "lines each" on the next become "a block of lines each".
        for (std::string word; words >> word;) text += (text.empty() ? "" : " ") + word;
    }
    return sections;
}

TEST(ReadmeAnswers, EachAnswerStandsWhereItIsLookedFor)
{
    // Answers are compared literally, with case, backquotes and punctuation, and need single
    // blanks because the section text has no others. Rewording the README in one of these places
    // means changing the row too.
    const struct {
        const char* section;
        const char* answer;
    } kAnswers[] = {
        {"## First start", "a block of lines each"},
        {"## First start", "It opens again at every start of the panel while the box \"Show Quick Start when the "
                           "control panel opens\" on its first page is ticked"},
        {"## First start", "zenity is installed (`apt-get install zenity`); without it the panel works with a "
                           "built-in picker"},
        {"## Before customers see it", "The first department's name and description change only in Quick Start"},
        {"## Before customers see it", "Departments > Edit ... shows them greyed"},
        {"## Before customers see it", "is kept only when the e-mail address is new, with the new requester's "
                                       "record, and is shown nowhere"},
        {"## Before customers see it", "To ask for a call-back number that agents see, add a custom field"},
        {"## Before customers see it", "the texts of a department's Auto-Reply tab are stored but not sent"},
        {"## Before customers see it", "A request from the web form gets the fixed confirmation mail"},
        {"## Before customers see it", "a mailed-in request gets none"},
        {"## Before customers see it", "rates from 1 to 10"},
        {"## Before customers see it", "`wwwsescookie = 0` (added the same way) sets no session cookie"},
        {"## Before customers see it", "a mailed link to `/agent/28` (agent notifications) therefore open on \"Your "
                                       "session has ended\" with \"Sign in again\""},
        {"## When something goes wrong", "`web server: TLS handshake from <address> failed: <reason>`"},
        {"## When something goes wrong", "usually come from a browser refusing the self-signed certificate"},
        {"### First run, settings and keys", "Backups: the panel makes none. Stop the server"},
        {"### First run, settings and keys", "copy the whole data folder, `helvnd.sealkey` with it"},
        {"### First run, settings and keys", "back it up with that server's own tools"},
        {"## What you can use now", "ticking \"Internal note\" turns it to \"Keep status\""},
        {"## What you can use now", "changes the status only of a resolved, abandoned or closed ticket"},
        {"## What you can use now", "Quick Start's \"Incoming email\" step or in Support System Settings > "
                                    "Departments > Edit ... > Email Support"},
        {"## What you can use now", "port 993 or 143 is collected over IMAP, any other port over POP3"},
        {"## What you can use now", "collects it at once and then every 60 seconds"},
    };
    std::map<std::string, std::string> sections = ReadmeSections();
    // Indexing with a heading the README lacks adds an empty text, so the search fails with a
    // normal message naming section and answer. EXPECT lets the loop go on, and one run lists all
    // the missing answers.
    for (const auto& a : kAnswers)
        EXPECT_NE(std::string::npos, sections[a.section].find(a.answer)) << a.section << ": " << a.answer;
}

}  // namespace
