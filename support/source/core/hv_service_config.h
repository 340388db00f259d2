// hv_service_config.h - ServiceConfig, the in-memory form of helvnd.cnf: one
// field per key of the file (texts as TextBuffer, numbers as unsigned 32-bit),
// the file path, and the reader's legacy mark.
//
// The run sequence owns one record for the whole run: Init, set cnfpath, load
// (hv_config_file.h), read by every part that needs a setting, Release. The three
// secrets (dbpass, wwwsslpkeypp, mailsendpass) are held opened, in plain text;
// only the file holds them sealed. A sealed value that does not open is never
// used: its field is empty, its Unreadable flag is set and the sealed text is kept
// so that a save writes it back unchanged.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"

struct ServiceConfig {
    uint32_t dbtype;
    TextBuffer dbaddr;
    uint32_t dbport;
    TextBuffer dbuser;
    TextBuffer dbpass;  // sealed in the file
    TextBuffer dbname;
    TextBuffer dbpath;
    TextBuffer httpaddr;
    uint32_t httpport;
    uint32_t httpisen;
    TextBuffer httpsaddr;
    uint32_t httpsport;
    uint32_t httpsisen;
    uint32_t wwwsescookie;
    uint32_t outboundtlsverify;
    uint32_t chatboten;
    uint32_t aisocroute;
    uint32_t webformquiz;
    TextBuffer webformproxy;
    TextBuffer wwwbaseurl;
    TextBuffer wwwsslcert;
    TextBuffer wwwsslpkey;
    TextBuffer wwwsslpkeypp;  // sealed in the file
    TextBuffer wwwsslchain;
    uint32_t wwwsslsource;  // always 0 or 1
    TextBuffer wwwsslstore;
    TextBuffer logpath;
    uint32_t logison;
    uint32_t logrollison;
    uint32_t logrollbytes;
    uint32_t logfmt;
    uint32_t lognewfreq;
    TextBuffer logdbpath;
    uint32_t logdbison;
    uint32_t logdbrollison;
    uint32_t logdbrolldays;
    TextBuffer mailsendaddr;
    uint32_t mailsendport;
    TextBuffer mailsenduser;
    TextBuffer mailsendpass;  // sealed in the file
    uint32_t mailsendprot;
    uint32_t manualstart;
    uint32_t showquickstart;
    uint32_t cnfver;
    uint32_t legacypassflag;  // not in the file
    uint32_t solvseslimit;
    uint32_t solvtimeout;
    uint32_t askseslimit;
    uint32_t asktimeout;
    TextBuffer cnfpath;  // not in the file

    // Not in the file: before a save wrote over a file that was not wholly in
    // the writer's format, the whole file was kept under another name. The
    // count grows with each such copy; the note names the last one.
    uint32_t cnfkeptcount;
    TextBuffer cnfkeptnote;

    // Secrets whose sealed text did not open: the field is empty for use, the
    // sealed text is kept for write-back.
    TextBuffer dbpassUnopened;
    TextBuffer wwwsslpkeyppUnopened;
    TextBuffer mailsendpassUnopened;
    uint32_t dbpassUnreadable;
    uint32_t wwwsslpkeyppUnreadable;
    uint32_t mailsendpassUnreadable;

    // Every text empty (no storage), every number its default; returns this.
    ServiceConfig* Init();
    // Frees every text; the secrets are wiped first.
    void Release();
};

// Default values of the numbers (also used by the file's tests and tools).
#define HV_CNF_DEFAULT_DBTYPE        1u
#define HV_CNF_DEFAULT_DBPORT        3306u
#define HV_CNF_DEFAULT_HTTPPORT      80u
#define HV_CNF_DEFAULT_HTTPSPORT     443u
#define HV_CNF_DEFAULT_LOGROLLBYTES  2097152u
#define HV_CNF_DEFAULT_LOGDBROLLDAYS 60u
#define HV_CNF_DEFAULT_MAILSENDPORT  25u
#define HV_CNF_DEFAULT_SESSION_LIMIT 43200u
