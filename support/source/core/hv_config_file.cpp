// hv_config_file.cpp - helvnd.cnf reader and writer.
//
// One table, in file order, describes every key: its section, its kind (number,
// text, secret, certificate source), its record field and its echo line. The
// tokenizer, the key handler, the echo and the writer are all driven by it, so the
// file's key order and the record's fields cannot drift apart.
#include "core/hv_config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "core/hv_chunk_buffer.h"
#include "core/hv_data_folder.h"
#include "core/hv_plain_list.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "platform/hv_files.h"

namespace {

enum KeyKind {
    kSection,
    kNumber,
    kText,
    kSecret,
    kSource
};

struct ConfigKey {
    KeyKind kind;
    const char* name;  // the section line for kSection
    uint32_t ServiceConfig::*number;
    TextBuffer ServiceConfig::*text;
    const char* echo;
};

#define SECTION(line)                                                                                                  \
    {                                                                                                                  \
        kSection, line, nullptr, nullptr, nullptr                                                                      \
    }
#define NUM(key, echo)                                                                                                 \
    {                                                                                                                  \
        kNumber, #key, &ServiceConfig::key, nullptr, echo                                                              \
    }
#define TXT(key, echo)                                                                                                 \
    {                                                                                                                  \
        kText, #key, nullptr, &ServiceConfig::key, echo                                                                \
    }
#define SEC(key, echo)                                                                                                 \
    {                                                                                                                  \
        kSecret, #key, nullptr, &ServiceConfig::key, echo                                                              \
    }

const ConfigKey kConfigKeys[] = {
    SECTION("[dbinfo]"),
    NUM(dbtype, "loaded dbtype = %d\n"),
    TXT(dbaddr, "loaded dbaddress = %s\n"),
    NUM(dbport, "loaded dbport = %d\n"),
    TXT(dbuser, "loaded dbusername = %s\n"),
    SEC(dbpass, "loaded dbpassword = %s\n"),
    TXT(dbname, "loaded dbname = %s\n"),
    TXT(dbpath, "loaded dbfilepath = %s\n"),
    SECTION("[wwwinfo]"),
    TXT(httpaddr, "loaded http listenaddress = %s\n"),
    NUM(httpport, "loaded http listenport = %d\n"),
    NUM(httpisen, "loaded http_isenabled = %d\n"),
    TXT(httpsaddr, "loaded https listenaddress = %s\n"),
    NUM(httpsport, "loaded https listenport = %d\n"),
    NUM(httpsisen, "loaded https_isenabled = %d\n"),
    NUM(chatboten, "loaded chatbot_isenabled = %d\n"),
    NUM(aisocroute, "loaded aisocroute_isenabled = %d\n"),
    NUM(webformquiz, "loaded webformquiz_isenabled = %d\n"),
    TXT(webformproxy, "loaded webformproxy = %s\n"),
    NUM(wwwsescookie, "loaded www_sessioncookie = %d\n"),
    NUM(outboundtlsverify, "loaded outboundtlsverify = %d\n"),
    TXT(wwwbaseurl, "loaded wwwbaseurl = %s\n"),
    TXT(wwwsslcert, "loaded sslcertpath = %s\n"),
    TXT(wwwsslpkey, "loaded sslprivkeypath = %s\n"),
    SEC(wwwsslpkeypp, "loaded sslprivkeypassphrase = %s\n"),
    TXT(wwwsslchain, "loaded sslchainpath = %s\n"),
    {kSource, "wwwsslsource", &ServiceConfig::wwwsslsource, nullptr, "loaded sslsource = %d\n"},
    TXT(wwwsslstore, "loaded sslstorespec = %s\n"),
    SECTION("[loginfo]"),
    TXT(logpath, "loaded logfilepath = %s\n"),
    NUM(logison, "loaded isenablelogfile = %d\n"),
    NUM(logrollison, "loaded isenablelogfilerollover = %d\n"),
    NUM(logrollbytes, "loaded logfilerolloverbytes = %d\n"),
    NUM(logfmt, "loaded logfileformat = %d\n"),
    NUM(lognewfreq, "loaded logfilenewfrequency = %d\n"),
    TXT(logdbpath, "loaded logdbfilepath = %s\n"),
    NUM(logdbison, "loaded isenablelogdb = %d\n"),
    NUM(logdbrollison, "loaded isenablelogdbrollover = %d\n"),
    NUM(logdbrolldays, "loaded logdbrolloverdays = %d\n"),
    SECTION("[mailsend]"),
    TXT(mailsendaddr, "loaded sendmailserver = %s (legacy - outgoing mail is configured per department)\n"),
    NUM(mailsendport, "loaded sendmailport = %d (legacy)\n"),
    TXT(mailsenduser, "loaded sendmailusername = %s (legacy)\n"),
    SEC(mailsendpass, "loaded sendmailpassword = %s (legacy)\n"),
    NUM(mailsendprot, "loaded sendmailprotocol = %d\n"),
    SECTION("[runinfo]"),
    NUM(manualstart, "loaded ismanualstart = %d\n"),
    NUM(showquickstart, "loaded isshowquickstart = %d\n"),
    NUM(cnfver, "loaded cnfver = %d\n"),
    NUM(solvseslimit, "loaded solver_session_limit_secs = %d\n"),
    NUM(solvtimeout, "loaded solver_timeout_secs = %d\n"),
    NUM(askseslimit, "loaded asker_session_limit_secs = %d\n"),
    NUM(asktimeout, "loaded asker_timeout_secs = %d\n"),
};

#undef SECTION
#undef NUM
#undef TXT
#undef SEC

const char kLineEnd[3] = {0x0F, 0x0D, 0x0A};
const char kLegacyMailPlaceholder[] = "pwsentinel";

ConfigCertificateMaker g_certificateMaker = nullptr;

// Where a secret keeps its sealed text when it does not open.
struct SecretSlot {
    TextBuffer* unopened;
    uint32_t* unreadable;
};

SecretSlot SlotFor(ServiceConfig* c, TextBuffer ServiceConfig::*field)
{
    if (field == &ServiceConfig::dbpass) return {&c->dbpassUnopened, &c->dbpassUnreadable};
    if (field == &ServiceConfig::wwwsslpkeypp) return {&c->wwwsslpkeyppUnopened, &c->wwwsslpkeyppUnreadable};
    return {&c->mailsendpassUnopened, &c->mailsendpassUnreadable};
}

void AssignText(TextBuffer* t, const char* value)
{
    t->Assign(value, (int32_t)strlen(value));
}

// Stores a sealed value opened. A value that does not open is kept sealed for
// write-back and the field stays empty: decoded garbage is never used as a secret.
void ApplySecret(ServiceConfig* c, const ConfigKey& k, const char* value)
{
    TextBuffer* field = &(c->*k.text);
    SecretSlot slot = SlotFor(c, k.text);
    WipeSecretText(field);
    WipeSecretText(slot.unopened);
    *slot.unreadable = 0;
    if (!value[0]) return;
    AssignText(field, value);
    if (OpenSealedSecret(field) != 0) {
        WipeSecretText(field);
        AssignText(slot.unopened, value);
        *slot.unreadable = 1;
        return;
    }
    if (k.text == &ServiceConfig::mailsendpass && field->Length() == (int32_t)strlen(kLegacyMailPlaceholder) &&
        memcmp(field->CStr(), kLegacyMailPlaceholder, strlen(kLegacyMailPlaceholder)) == 0)
        c->legacypassflag = 1;
}

void Echo(const ConfigKey& k, ServiceConfig* c)
{
    switch (k.kind) {
    case kNumber:
    case kSource: printf(k.echo, (int32_t)(c->*k.number)); break;
    case kText: printf(k.echo, (c->*k.text).CStr()); break;
    case kSecret: {
        const char* shown = (c->*k.text).Length() >= 1 ? "<set>" : "<empty>";
        if (*SlotFor(c, k.text).unreadable) shown = "<unreadable>";
        printf(k.echo, shown);
        break;
    }
    case kSection: break;
    }
}

bool IsKeyStart(char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '[' ||
           ch == '{' || ch == '(' || ch == '<' || ch == '#' || ch == ';';
}

const ConfigKey* FindConfigKeyN(const char* name, size_t length)
{
    for (const ConfigKey& k : kConfigKeys)
        if (k.kind != kSection && strlen(k.name) == length && strncasecmp(k.name, name, length) == 0) return &k;
    return nullptr;
}

const ConfigKey* FindConfigKey(const char* name)
{
    return FindConfigKeyN(name, strlen(name));
}

// What one line is, as the reader sees it.
enum LineKind {
    kLineNothing,  // blank, a comment, or a key without ':' or '='
    kLineSection,
    kLineKey
};

struct LineToken {
    LineKind kind;
    char* name;  // the key or the section name, nameLength bytes
    size_t nameLength;
    char* value;  // a key's value: the rest of the line
};

// Splits one NUL-terminated line without changing it.
LineToken TokenizeConfigLine(char* line)
{
    LineToken t = {kLineNothing, nullptr, 0, nullptr};
    char* p = line;
    while (*p && !IsKeyStart(*p)) ++p;
    if (!*p || *p == '#' || *p == ';') return t;
    if (*p == '[' || *p == '{' || *p == '(' || *p == '<') {
        t.name = ++p;
        while (*p && *p != ']' && *p != '}' && *p != ')' && *p != '>') ++p;
        t.kind = kLineSection;
        t.nameLength = (size_t)(p - t.name);
        return t;
    }
    char* key = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ':' && *p != '=') ++p;
    if (!*p) return t;
    size_t keyLength = (size_t)(p - key);
    while (*p && *p != ':' && *p != '=') ++p;
    if (!*p) return t;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\r') {
        ++p;
        if (*p == '\n') ++p;
    } else if (*p == '\n') {
        ++p;
    }
    t.kind = kLineKey;
    t.name = key;
    t.nameLength = keyLength;
    t.value = p;
    return t;
}

// Tells a line that only people read (blank, a comment, a section) from one
// that is meant as a setting: the writer writes sections and keys only.
bool IsLineForPeople(const char* line)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return !*p || strchr("#;[{(<", *p) != nullptr;
}

enum LineClass {
    kForPeople,
    kSetting,     // sets a known key
    kUnreadable,  // anything else: an unknown key, a key without ':' or '=', other bytes
};

// Tokenizes one line (changed in place), applies it when config is given, and
// says what it was.
LineClass ReadConfigLine(char* line, ServiceConfig* config)
{
    LineToken t = TokenizeConfigLine(line);
    if (t.kind == kLineNothing) return IsLineForPeople(line) ? kForPeople : kUnreadable;
    t.name[t.nameLength] = 0;
    if (t.kind == kLineSection) {
        if (config) ApplyConfigKey("", "", t.name, config);
        return IsLineForPeople(line) ? kForPeople : kUnreadable;
    }
    if (config) ApplyConfigKey(t.name, t.value, "", config);
    return FindConfigKey(t.name) ? kSetting : kUnreadable;
}

// What a line (NUL-terminated) holds when it is split at every carriage
// return and line feed as well: a file written with plain line ends reads as
// one line whose later lines the 0x0F split never sees.
struct AnyLineEndCounts {
    int settings;    // known keys
    int unreadable;  // pieces neither for people nor a known key (a typo, an unknown key)
};

AnyLineEndCounts CountAtAnyLineEnd(char* line)
{
    AnyLineEndCounts counts = {0, 0};
    for (char* p = line; *p;) {
        char* end = p + strcspn(p, "\r\n");
        char kept = *end;
        *end = 0;
        LineToken t = TokenizeConfigLine(p);
        if (t.kind == kLineKey && FindConfigKeyN(t.name, t.nameLength))
            ++counts.settings;
        else if (t.kind == kLineKey || !IsLineForPeople(p))
            ++counts.unreadable;
        *end = kept;
        p = kept ? end + 1 : end;
    }
    return counts;
}

struct LineCounts {
    int settings;          // lines that set a known key
    int unreadable;        // lines neither for people nor a known setting
    int hidden;            // known keys behind a line end other than 0x0F
    int unreadableAnyEnd;  // unreadable pieces when every line end counts
};

// Walks the file's lines, split at 0x0F (each made NUL-terminated in place),
// applying them when config is given, and counts what they were.
LineCounts WalkConfigText(char* text, int32_t n, ServiceConfig* config)
{
    LineCounts counts = {0, 0, 0, 0};
    int32_t start = 0;
    for (int32_t i = 0; i <= n; ++i) {
        if (i < n && text[i] != 0x0F) continue;
        if (i == n && start >= n) break;  // text[n] is the buffer's NUL
        text[i] = 0;
        AnyLineEndCounts atAnyEnd = CountAtAnyLineEnd(text + start);
        LineClass c = ReadConfigLine(text + start, config);
        start = i + 1;
        if (c == kSetting) ++counts.settings;
        if (c == kUnreadable) ++counts.unreadable;
        int hidden = atAnyEnd.settings - (c == kSetting ? 1 : 0);
        if (hidden > 0) counts.hidden += hidden;
        counts.unreadableAnyEnd += atAnyEnd.unreadable;
    }
    return counts;
}

// Reads the whole file. 0 read; 1 the file does not exist; -1 it exists but
// could not be read in full (errno tells why: EFBIG beyond HV_CNF_MAX_BYTES).
// The file holds sealed secrets: the read copy is wiped.
int ReadConfigText(const char* path, TextBuffer* out)
{
    std::string text;
    int rc = ::ReadWholeFile(path, (size_t)HV_CNF_MAX_BYTES, &text);
    if (rc != 0) return errno == ENOENT ? 1 : -1;
    out->Assign(text.data(), (int32_t)text.size());
    OPENSSL_cleanse(&text[0], text.size());
    if (out->Failed()) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// Writes bytes to path whole (temporary file, fsync, rename); mode 0600.
int ReplaceFile(const char* path, const ChunkBuffer* blocks, const TextBuffer* flat)
{
    std::vector<FilePart> parts;
    if (blocks) {
        for (const ChunkBlock* b = blocks->blocks.first; b; b = b->next) parts.push_back({b->data, (size_t)b->used});
    } else if (flat) {
        parts.push_back({flat->CStr(), (size_t)flat->Length()});
    }
    return ReplaceFileSafelyParts(path, parts.data(), parts.size(), 0600);
}

bool HoldsNul(const TextBuffer& text)
{
    return text.Length() > 0 && memchr(text.CStr(), 0, (size_t)text.Length()) != nullptr;
}

// The HV_CNF_DAMAGED_* code of a file's text, or 0; *settings counts the
// lines that set a key. The walk works on a copy, wiped afterwards. A file
// whose settings hide behind plain line ends is damaged, not empty: read as
// the format says it would lose them, and a save would write over them.
int InspectConfigText(const TextBuffer& text, int* settings)
{
    *settings = 0;
    if (HoldsNul(text)) return HV_CNF_DAMAGED_NUL;
    TextBuffer scratch;
    scratch.Init();
    scratch.Assign(text.CStr(), text.Length());
    LineCounts counts = {0, 0, 0, 0};
    if (!scratch.Failed()) counts = WalkConfigText(scratch.data, scratch.Length(), nullptr);
    WipeSecretText(&scratch);
    *settings = counts.settings;
    if (counts.hidden > 0) return HV_CNF_DAMAGED_LINE_ENDS;
    // A typo is refused whatever its line ends: "[wwwinfo]" LF "httport = 8300"
    // reads as one section line, but it was meant as a setting all the same.
    if (counts.settings == 0 && (counts.unreadable > 0 || counts.unreadableAnyEnd > 0))
        return HV_CNF_DAMAGED_NO_SETTING;
    return 0;
}

// Whether a number is written as the writer writes it: unsigned decimal
// without sign or leading zeros, within 32 bits.
bool IsWrittenNumber(const char* value, size_t n)
{
    if (n == 0 || n > 10 || (value[0] == '0' && n > 1)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
        v = v * 10 + (uint64_t)(value[i] - '0');
    }
    return v <= 0xFFFFFFFFull;
}

// One line (without its line end) as the writer writes it: a section line of
// the table, or a key of the table in its own spelling, " = " and a value of
// its kind.
bool IsWrittenLine(const char* line, size_t length)
{
    for (const ConfigKey& k : kConfigKeys) {
        const size_t nameLength = strlen(k.name);
        if (k.kind == kSection) {
            if (length == nameLength && memcmp(line, k.name, length) == 0) return true;
            continue;
        }
        if (length < nameLength + 3 || memcmp(line, k.name, nameLength) != 0 ||
            memcmp(line + nameLength, " = ", 3) != 0)
            continue;
        const char* value = line + nameLength + 3;
        const size_t valueLength = length - nameLength - 3;
        if (k.kind == kNumber) return IsWrittenNumber(value, valueLength);
        if (k.kind == kSource) return valueLength == 1 && (value[0] == '0' || value[0] == '1');
        return true;
    }
    return false;
}

// Whether a file is wholly in the writer's format, so that a save loses
// nothing a person wrote in it: every line written as the writer writes it
// and ended by 0x0F 0x0D 0x0A, no line end of another kind. A key given again
// further down (as the README appends one) is in the format: the reader takes
// the later value and the save writes it. Anything else (a comment, a blank
// line, an unknown or misspelt key, a key in capitals, a number with a
// leading zero) is text only a person wrote.
bool IsInWriterFormat(const char* text, size_t n)
{
    for (size_t start = 0; start < n;) {
        const char* end = static_cast<const char*>(memchr(text + start, 0x0F, n - start));
        if (!end) return false;
        const size_t at = (size_t)(end - text);
        if (at + 3 > n || end[1] != '\r' || end[2] != '\n') return false;
        const char* line = text + start;
        const size_t length = at - start;
        if (memchr(line, '\r', length) || memchr(line, '\n', length)) return false;
        if (!IsWrittenLine(line, length)) return false;
        start = at + 3;
    }
    return true;
}

// Keeps bytes as a new file beside path, never over an existing file: path +
// ".bak" when bakFirst and there is none, else path + "." + the local date and
// time + ".bak" (with "-2", "-3", ... after the time when that name is taken).
// 0 with *kept naming it; -1 with errno when no copy could be written.
int KeepWholeCopy(const char* path, const char* bytes, size_t n, bool bakFirst, std::string* kept)
{
    if (bakFirst) {
        std::string bak = std::string(path) + ".bak";
        if (CreateFileWhole(bak.c_str(), bytes, n, 0600) == 0) {
            *kept = bak;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int i = 1; i <= 100; ++i) {
        std::string name = std::string(path) + "." + stamp + (i > 1 ? "-" + std::to_string(i) : "") + ".bak";
        if (CreateFileWhole(name.c_str(), bytes, n, 0600) == 0) {
            *kept = name;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

std::string FileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void NoteKeptCopy(ServiceConfig* config, const std::string& note)
{
    AssignText(&config->cnfkeptnote, note.c_str());
    ++config->cnfkeptcount;
}

// A ".bak" that is not in the writer's format holds text a person wrote (a
// copy kept by an earlier save): before the routine copy replaces it, it is
// kept under a dated name. 0 done or nothing to keep, -1 it could not be kept.
int KeepHandWrittenBackup(const char* path, ServiceConfig* config)
{
    std::string bak = std::string(path) + ".bak";
    TextBuffer old;
    old.Init();
    int result = 0;
    if (ReadConfigText(bak.c_str(), &old) == 0 && old.Length() > 0 &&
        !IsInWriterFormat(old.CStr(), (size_t)old.Length())) {
        std::string kept;
        result = KeepWholeCopy(path, old.CStr(), (size_t)old.Length(), false, &kept);
        if (result == 0)
            NoteKeptCopy(config, "The hand-written settings kept in " + FileName(bak) + " were moved to " + kept +
                                     " before " + FileName(bak) + " took the settings of this save");
    }
    WipeSecretText(&old);
    return result;
}

// Before a save: a damaged file is not saved over (its HV_CNF_DAMAGED_*
// code). A file in the writer's format that holds a setting is copied to
// ".bak" (0600, replaced whole), so that an empty file never replaces the last
// good copy. Any other non-empty file is text a person wrote: the whole of it
// is kept first (KeepWholeCopy, never over another file) and the record's note
// names the copy. 0 when the save may go on (also for a missing or unreadable
// file); -1 with errno when a copy the save needs could not be made.
int BackUpBeforeSave(const char* path, ServiceConfig* config)
{
    TextBuffer old;
    old.Init();
    int read = ReadConfigText(path, &old);
    int result = read < 0 && errno == EFBIG ? HV_CNF_DAMAGED_SIZE : 0;
    int settings = 0;
    if (read == 0) result = InspectConfigText(old, &settings);
    if (read == 0 && result == 0 && old.Length() > 0) {
        if (!IsInWriterFormat(old.CStr(), (size_t)old.Length())) {
            std::string kept;
            result = KeepWholeCopy(path, old.CStr(), (size_t)old.Length(), true, &kept);
            if (result == 0)
                NoteKeptCopy(config, "The whole of " + FileName(path) + " was kept as " + kept +
                                         " before it was rewritten: it was not wholly in the format the service "
                                         "writes (comments, unknown or misspelt keys, other line ends)");
        } else if (settings > 0) {
            result = KeepHandWrittenBackup(path, config);
            if (result == 0) {
                std::string bak = std::string(path) + ".bak";
                ReplaceFile(bak.c_str(), nullptr, &old);
            }
        }
    }
    int saved = errno;
    WipeSecretText(&old);
    errno = saved;
    return result;
}

// The sealed, lower-cased form of a secret for the file; an empty text for an
// empty secret. -1 when a non-empty secret could not be sealed.
int SealedForFile(ServiceConfig* c, TextBuffer ServiceConfig::*field, TextBuffer* out)
{
    const TextBuffer& plain = c->*field;
    SecretSlot slot = SlotFor(c, field);
    out->Free();
    if (plain.Length() < 1 || plain.CStr()[0] == 0) {
        if (*slot.unreadable && slot.unopened->Length() > 0)
            out->Assign(slot.unopened->CStr(), slot.unopened->Length());
        return 0;
    }
    out->Assign(plain.CStr(), (int32_t)strlen(plain.CStr()));
    if (out->Failed() || SealSecret(out) != 0) {
        WipeSecretText(out);
        return -1;
    }
    for (int32_t i = 0; i < out->length; ++i)
        if (out->data[i] >= 'A' && out->data[i] <= 'Z') out->data[i] = (char)(out->data[i] - 'A' + 'a');
    return 0;
}

void AppendText(ChunkBuffer* chunks, const char* text, int32_t n, int* failed)
{
    if (n > 0 && chunks->Append(text, n) != 0) *failed = 1;
}

// data/<sub...> into out; false when it does not fit.
bool DataPath(char* out, size_t size, const char* data, const char* rest)
{
    int n = snprintf(out, size, "%s/%s", data, rest);
    return n > 0 && (size_t)n < size;
}

// A name for today's self-signed certificate that no file has yet: an existing
// file in certs/ is never overwritten ("_2", "_3", ... follow the date).
bool FreeCertificatePath(char* out, size_t size, const char* data, const struct tm& day)
{
    for (int n = 1; n <= 100; ++n) {
        char name[80];
        char suffix[16] = "";
        if (n > 1) snprintf(suffix, sizeof suffix, "_%d", n);
        snprintf(name, sizeof name, "certs/sslcert_selfsigned_%d%02d%02d%s.pem", day.tm_year + 1900, day.tm_mon + 1,
                 day.tm_mday, suffix);
        if (!DataPath(out, size, data, name)) return false;
        struct stat st;
        if (lstat(out, &st) != 0 && errno == ENOENT) return true;
    }
    return false;
}

}  // namespace

const char* DescribeConfigDamage(int loadResult)
{
    if (loadResult == HV_CNF_DAMAGED_NUL) return "it holds NUL bytes";
    if (loadResult == HV_CNF_DAMAGED_SIZE) return "it is larger than 1 MiB";
    if (loadResult == HV_CNF_DAMAGED_NO_SETTING) return "no line of it can be read as a setting";
    if (loadResult == HV_CNF_DAMAGED_LINE_ENDS)
        return "its lines end in plain line ends instead of the bytes 0x0F 0x0D 0x0A, so settings in it would be "
               "lost";
    return nullptr;
}

const char* DescribeConfigSaveFailure(int error)
{
    if (error == HV_CNF_DAMAGED_ERRNO)
        return "the file is damaged and is not saved over - restore it from helvnd.cnf.bak or remove it";
    return strerror(error);
}

void SetConfigCertificateMaker(ConfigCertificateMaker maker)
{
    g_certificateMaker = maker;
}

uint32_t ParseConfigNumber(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (!overflow) {
            value = value * 10 + (uint64_t)(*p - '0');
            if (value > 0xFFFFFFFFull) overflow = true;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    uint32_t v = (uint32_t)value;
    return negative ? (uint32_t)(0u - v) : v;
}

int ApplyConfigKey(const char* key, const char* value, const char* section, ServiceConfig* config)
{
    if ((section && section[0]) || !key || !key[0]) return 0;
    const ConfigKey* found = FindConfigKey(key);
    if (!found) return 0;
    const ConfigKey& k = *found;
    switch (k.kind) {
    case kNumber: config->*k.number = ParseConfigNumber(value); break;
    case kSource: config->*k.number = ParseConfigNumber(value) == 1 ? 1u : 0u; break;
    case kText: AssignText(&(config->*k.text), value); break;
    case kSecret: ApplySecret(config, k, value); break;
    case kSection: break;
    }
    Echo(k, config);
    return 0;
}

void ParseConfigLine(char* line, ServiceConfig* config)
{
    ReadConfigLine(line, config);
}

int SaveConfigFile(ServiceConfig* config)
{
    const char* path = config->cnfpath.CStr();
    if (!path[0]) return -1;
    ChunkBuffer chunks;
    chunks.Init(0);
    TextBuffer sealed;
    sealed.Init();
    int failed = 0;
    char number[16];
    for (const ConfigKey& k : kConfigKeys) {
        if (k.kind == kSection) {
            AppendText(&chunks, k.name, (int32_t)strlen(k.name), &failed);
            AppendText(&chunks, kLineEnd, 3, &failed);
            continue;
        }
        AppendText(&chunks, k.name, (int32_t)strlen(k.name), &failed);
        AppendText(&chunks, " = ", 3, &failed);
        switch (k.kind) {
        case kNumber:
        case kSource: {
            uint32_t v = k.number == &ServiceConfig::cnfver ? 2u : config->*k.number;
            int n = snprintf(number, sizeof number, "%u", v);
            AppendText(&chunks, number, n, &failed);
            break;
        }
        case kText: AppendText(&chunks, (config->*k.text).CStr(), (config->*k.text).Length(), &failed); break;
        case kSecret:
            if (SealedForFile(config, k.text, &sealed) != 0)
                failed = 1;  // never write a secret unsealed
            else
                AppendText(&chunks, sealed.CStr(), sealed.Length(), &failed);
            WipeSecretText(&sealed);
            break;
        case kSection: break;
        }
        AppendText(&chunks, kLineEnd, 3, &failed);
    }
    int result = -1;
    if (!failed) {
        int backup = BackUpBeforeSave(path, config);
        if (DescribeConfigDamage(backup))
            errno = HV_CNF_DAMAGED_ERRNO;  // never saved over: it may be all that is left of the settings
        else if (backup == 0)
            result = ReplaceFile(path, &chunks, nullptr);
        // backup -1: no copy of a hand-written file, so it is not replaced (errno says why)
    }
    PlainList::Clear(&chunks.blocks);
    chunks.total = 0;
    return result;
}

int LoadConfigFile(ServiceConfig* config)
{
    const char* path = config->cnfpath.CStr();
    if (!path[0]) return -1;
    TextBuffer file;
    file.Init();
    int read = ReadConfigText(path, &file);
    if (read < 0 && errno == EFBIG) {
        file.Release();
        return HV_CNF_DAMAGED_SIZE;
    }
    if (read == 0) {
        // A damaged file applies nothing: the record is untouched and nothing is echoed.
        int settings = 0;
        if (int damage = InspectConfigText(file, &settings)) {
            WipeSecretText(&file);
            return damage;
        }
    }
    if (read < 0) {
        // An existing file that cannot be read is never replaced by defaults.
        int err = errno;
        printf("%s could not be read (error %d: %s) - it is left unchanged\n", path, err, strerror(err));
        fflush(stdout);
        file.Release();
        return HV_CNF_UNREADABLE;
    }
    int result = read == 0 ? 0 : -1;
    if (read == 0 && file.Length() > 0) WalkConfigText(file.data, file.Length(), config);
    fflush(stdout);

    if (config->legacypassflag == 1 && config->cnfver < 2) {
        WipeSecretText(&config->mailsendpass);
        printf("upgraded pre-2 config: cleared the legacy empty-SMTP-password placeholder\n");
        fflush(stdout);
    }
    config->legacypassflag = 0;

    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    char built[HV_DATA_FOLDER_SIZE + 64];
    bool changed = false;
    struct PathDefault {
        TextBuffer ServiceConfig::*field;
        const char* rest;
    } defaults[] = {
        {&ServiceConfig::logpath, "logs/helvnd.log"},
        {&ServiceConfig::logdbpath, "logs/helvndlog.db"},
        {&ServiceConfig::dbpath, "helvn.db"},
    };
    for (const PathDefault& d : defaults) {
        if ((config->*d.field).Length() == 0 && DataPath(built, sizeof built, data, d.rest)) {
            AssignText(&(config->*d.field), built);
            changed = true;
        }
    }
    if (changed || (config->wwwsslcert.Length() == 0 && config->wwwsslsource == 0))
        CreateDataFolderTree(data);  // logs/ and certs/ of a fresh install

    const uint32_t keptBefore = config->cnfkeptcount;
    bool saved = false;
    if (config->wwwsslcert.Length() == 0 && config->wwwsslsource == 0 && g_certificateMaker) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (FreeCertificatePath(built, sizeof built, data, local) && g_certificateMaker(built) == 0) {
            AssignText(&config->wwwsslcert, built);
            SaveConfigFile(config);
            saved = true;
        }
    }
    if (changed && !saved) SaveConfigFile(config);
    if (config->cnfkeptcount != keptBefore) {
        printf("%s\n", config->cnfkeptnote.CStr());
        fflush(stdout);
    }
    WipeSecretText(&file);
    return result;
}

void RestoreConfigFromBackup(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) return;
    const std::string bak = std::string(path) + ".bak";
    if (stat(bak.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    int in = open(bak.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, (size_t)n) != n) {
            ok = false;
            break;
        }
    }
    if (ok && fsync(out) != 0) ok = false;
    close(out);
    close(in);
    if (!ok) unlink(path);  // a half copy must not pass for the configuration
}
