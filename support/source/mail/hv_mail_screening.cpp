// hv_mail_screening.cpp - loops, rules, bounces and automatic replies.
#include "mail/hv_mail_screening.h"

#include <stdio.h>
#include <string.h>

#include "db/hv_support_store.h"
#include "mail/hv_mail_ids.h"
#include "mail/hv_message_parts.h"
#include "mail/hv_no_case.h"

namespace {

// Decides whether one received message is accepted, dropped or held, or reported as failed when
// the directory lookup fails. ScreenInboundMail resets the verdict and runs its tests in a fixed
// order: the channel's own addresses, the administrator's rules, signs of a bounce, then headers
// and subjects of automatic mail. The first test that decides returns, so the order is the
// priority. An accept rule ends the screening before the bounce and automatic-reply tests, but
// cannot override the loop tests ahead of it.
const int32_t kLabelMax = 624;
const int kWordsMax = 8;

const char* const kBounceSubjects[] = {
    "delivery status notification",
    "undelivered mail",
    "mail delivery failed",
    "returned mail",
    "delivery failure",
    "failure notice",
    "mail system error",
};

bool SameNoCase(const char* a, const char* b)
{
    size_t n = strlen(a);
    // Equal lengths plus a matching prefix of that length make this a test for equality.
    return n == strlen(b) && StartsNoCase(a, n, b, n);
}

void SetLabel(ScreeningVerdict* verdict, const char* a, const char* pattern, const char* z)
{
    TextBuffer* label = &verdict->label;
    label->Free();
    label->AppendCStr(a);
    label->AppendCStr(pattern);
    label->AppendCStr(z);
    if (label->Failed()) return;
    // The cut can take the closing quote: after the 18 bytes of "Subject contains" with its blank
    // and opening quote, a pattern above 605 bytes no longer fits into 624 with its own.
    int32_t cut = Utf8CutLength(label->CStr(), label->Length(), kLabelMax);
    if (cut < label->Length()) {
        TextBuffer shorter = {};
        // Copied before the release, because the text is read from the old label's storage.
        shorter.Assign(label->CStr(), cut);
        label->Release();
        *label = shorter;
    }
}

// Splits the pattern's first 255 bytes at blanks, tabs, commas and semicolons.
int SplitWords(const char* pattern, char words[][256])
{
    // strtok_r writes into its input, so it works on a copy. "exe, .scr;bat" gives three words;
    // words past the eighth are ignored.
    char copy[256];
    snprintf(copy, sizeof copy, "%s", pattern ? pattern : "");
    int count = 0;
    char* save = nullptr;
    for (char* w = strtok_r(copy, " \t,;", &save); w && count < kWordsMax; w = strtok_r(nullptr, " \t,;", &save))
        snprintf(words[count++], 256, "%s", w);
    return count;
}

bool AttachmentRuleMatches(const char* pattern, const hvmail_part_list* parts, const hvmail_part_list* skipped,
                           int32_t overflow)
{
    char words[kWordsMax][256];
    int count = SplitWords(pattern, words);
    // Tested before overflow: a pattern without words matches nothing, while one with words
    // matches on overflow even if no listed name contains them.
    if (count == 0) return false;
    if (AnyNameContains(parts, words, count) || AnyNameContains(skipped, words, count)) return true;
    return overflow != 0;
}

bool HeaderValue(FetchedMessage* message, const char* name, char out[391])
{
    TextBuffer value = {};
    int found = FetchedMessageHeaderValue(message, name, &value);
    // out is filled on every path, with "" when the header is absent or unreadable; longer values
    // are cut to 390 bytes.
    snprintf(out, 391, "%s", found && !value.Failed() ? value.CStr() : "");
    value.Release();
    return found == 1;
}

}  // namespace

int ContainsNoCase(const char* text, const char* pattern)
{
    // An empty pattern is no match, otherwise a rule with an empty pattern would hit every
    // message.
    if (!text || !pattern || !*pattern) return 0;
    size_t n = strlen(text), p = strlen(pattern);
    // Written as i + p <= n because n - p would wrap around when the pattern is longer than the
    // text.
    for (size_t i = 0; i + p <= n; i++)
        if (StartsNoCase(text + i, n - i, pattern, p)) return 1;
    return 0;
}

int StartsWithNoCase(const char* text, const char* prefix)
{
    if (!text || !prefix) return 0;
    return StartsNoCase(text, strlen(text), prefix) ? 1 : 0;
}

int AnyNameContains(const hvmail_part_list* names, char words[][256], int count)
{
    if (!names) return 0;
    for (const hvmail_part* part = names->first; part; part = part->next)
        for (int i = 0; i < count; i++)
            if (ContainsNoCase(part->filename.CStr(), words[i])) return 1;
    return 0;
}

int ScreenInboundMail(FetchedMessage* message, SupportStore* store, const char* sender, const char* subject,
                      const char* plainText, const char* convertedText, const hvmail_part_list* parts,
                      const hvmail_part_list* skippedNames, int32_t skippedOverflow, const ChannelEmailRow* channel,
                      const MailRuleRowList* rules, ScreeningVerdict* verdict)
{
    verdict->kind = kScreenAccept;
    verdict->reason = nullptr;
    verdict->ruleId = 0;
    verdict->riskLevel = 0;
    verdict->label.Free();
    if (!sender) sender = "";
    if (!subject) subject = "";

    auto drop = [verdict](const char* reason) {
        verdict->kind = kScreenDrop;
        verdict->reason = reason;
        return kScreenDrop;
    };

    if (channel) {
        // The length test matters: an empty sender would equal an unset address and be dropped as
        // a loop.
        if (channel->retrieveuser.Length() > 0 && SameNoCase(sender, channel->retrieveuser.CStr()))
            return drop("loop: from our own mailbox");
        if (channel->sendemail.Length() > 0 && SameNoCase(sender, channel->sendemail.CStr()))
            return drop("loop: from our own send address");
        if (channel->senduser.Length() > 0 && SameNoCase(sender, channel->senduser.CStr()))
            return drop("loop: from our own send login");
    }

    // The first matching rule with action 1, 2 or 3 decides; a match with another action value
    // moves on to the next rule.
    for (const MailRuleRowNode* rule = rules ? rules->first : nullptr; rule; rule = rule->next) {
        const char* pattern = rule->pattern.CStr();
        bool matched = false;
        const char* a = "";
        const char* z = "";
        const char* shown = pattern;
        switch (rule->matchfield) {
        case 2:
            matched = ContainsNoCase(subject, pattern);
            a = "Subject contains \"";
            z = "\"";
            break;
        case 3: {
            // Takes the text after the first "@", or the whole sender without one. The test is for
            // a substring, so a pattern naming a domain also hits its subdomains.
            const char* at = strchr(sender, '@');
            matched = ContainsNoCase(at ? at + 1 : sender, pattern);
            a = "Sender domain is ";
            break;
        }
        case 4:
            matched = ContainsNoCase(plainText, pattern) || ContainsNoCase(convertedText, pattern);
            a = "Body contains \"";
            z = "\"";
            break;
        case 5:
            matched = AttachmentRuleMatches(pattern, parts, skippedNames, skippedOverflow);
            a = "Attachment type is ";
            break;
        case 6: {
            uint64_t aid = 0;
            // A failed read is not taken as an unknown sender, which could drop or hold a member's
            // mail; screening ends as failed instead. store must be set when such a rule exists.
            if (store->ListAskersByLoginEmail(sender, &aid) < 0) {
                verdict->kind = kScreenFailed;
                return kScreenFailed;
            }
            matched = aid == 0;
            a = "Sender not in member directory";
            shown = "";
            break;
        }
        default:
            matched = ContainsNoCase(sender, pattern);
            a = "Sender address is ";
            break;
        }
        if (!matched) continue;
        if (rule->action == 1) return drop("blocked by rule");
        if (rule->action == 2) return kScreenAccept;
        if (rule->action == 3) {
            verdict->kind = kScreenHold;
            verdict->ruleId = rule->mrid;
            verdict->riskLevel = rule->risklevel;
            SetLabel(verdict, a, shown, z);
            return kScreenHold;
        }
    }

    if (ContainsNoCase(sender, "mailer-daemon") || ContainsNoCase(sender, "postmaster"))
        return drop("bounce: mailer-daemon/postmaster");
    for (const char* prefix : kBounceSubjects)
        if (StartsWithNoCase(subject, prefix)) return drop("bounce: delivery notification subject");

    char value[391];
    if (message) {
        // Here the value decides, and "no" lets the message pass; X-Autoreply and X-Autorespond
        // count by their presence, whatever they say.
        if (HeaderValue(message, "Auto-Submitted", value) && !SameNoCase(value, "no")) return drop("auto-submitted");
        if (HeaderValue(message, "X-Autoreply", value)) return drop("auto-reply header");
        if (HeaderValue(message, "X-Autorespond", value)) return drop("auto-respond header");
        if (HeaderValue(message, "Precedence", value) &&
            (StartsWithNoCase(value, "bulk") || StartsWithNoCase(value, "list") || StartsWithNoCase(value, "junk")))
            return drop("bulk/list precedence");
    }
    if (StartsWithNoCase(subject, "out of office") || StartsWithNoCase(subject, "automatic reply"))
        return drop("auto-reply subject");
    return kScreenAccept;
}
