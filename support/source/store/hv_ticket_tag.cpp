// hv_ticket_tag.cpp - the public ticket number.
#include "store/hv_ticket_tag.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char kBase32[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";  // no I, L, O, U
const char kTagLetters[] = "CFHMPRTWXY";

// "%y%m%d%H%M%S" of the UTC time into out (13 bytes); false when it cannot be broken down.
bool FormatUtcStamp(char out[13], int64_t time)
{
    time_t t = static_cast<time_t>(time);
    struct tm utc;
    if (!gmtime_r(&t, &utc)) return false;
    return strftime(out, 13, "%y%m%d%H%M%S", &utc) == 12;
}

void DigestText(char out[27], const char stamp[13], const char* qidText)
{
    char input[13 + 32];
    snprintf(input, sizeof input, "%s%s", stamp, qidText ? qidText : "");
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestLength = 0;
    // MD5 is the number's fixed recipe, not a security measure.
    EVP_Digest(input, strlen(input), digest, &digestLength, EVP_md5(), nullptr);
    // 128 bits: 25 groups of five, the last three bits shifted left by two.
    for (int i = 0; i < 26; i++) {
        int bit = i * 5;
        unsigned value = 0;
        for (int b = 0; b < 5; b++) {
            int at = bit + b;
            unsigned one = at < 128 ? (digest[at / 8] >> (7 - at % 8)) & 1u : 0u;
            value = (value << 1) | one;
        }
        out[i] = kBase32[value];
    }
    out[26] = '\0';
}

}  // namespace

void TicketTagDigestText(char out[27], const char* qidText, int64_t time)
{
    char stamp[13];
    if (!FormatUtcStamp(stamp, time)) {
        out[0] = '\0';
        return;
    }
    DigestText(out, stamp, qidText);
}

char* MakeTicketTag(char* out, const char* qidText, int64_t time)
{
    char stamp[13];
    if (!FormatUtcStamp(stamp, time)) {
        out[0] = '\0';
        return out;
    }
    char text[27];
    DigestText(text, stamp, qidText);

    char letters[3] = {'X', 'X', 'X'};
    int found = 0;
    int after = 26;  // first character behind the third letter
    for (int i = 0; i < 26 && found < 3; i++) {
        if (strchr(kTagLetters, text[i])) {
            letters[found++] = text[i];
            if (found == 3) after = i + 1;
        }
    }
    char code[5];
    int taken = 0;
    for (int i = after; i < 26 && taken < 5; i++) code[taken++] = text[i];
    for (int i = 21; taken < 5; i++) code[taken++] = text[i];

    memcpy(out, letters, 3);
    out[3] = '-';
    memcpy(out + 4, code, 5);
    out[9] = '-';
    memcpy(out + 10, stamp, 6);
    out[16] = '\0';
    return out;
}
