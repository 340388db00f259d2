// hv_service_config.cpp - defaults and release of the configuration record.
#include "core/hv_service_config.h"

#include <cstring>

#include "core/hv_sealing.h"

// Sets up and tears down the configuration record. Init zeroes the whole record without freeing
// anything, so calling it on a record that still holds texts loses their storage; Release has to
// come first. Release empties the texts but leaves the numbers and the Unreadable flags as they
// were.
ServiceConfig* ServiceConfig::Init()
{
    // Plain record: zero every word (all texts empty, no storage), then the defaults.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    dbtype = HV_CNF_DEFAULT_DBTYPE;
    dbport = HV_CNF_DEFAULT_DBPORT;
    httpport = HV_CNF_DEFAULT_HTTPPORT;
    httpisen = 0;
    httpsport = HV_CNF_DEFAULT_HTTPSPORT;
    httpsisen = 1;
    wwwsescookie = 1;
    outboundtlsverify = 1;
    logison = 1;
    logrollison = 1;
    // 2097152 is 2 * 1024 * 1024, so 2 MiB.
    logrollbytes = HV_CNF_DEFAULT_LOGROLLBYTES;
    logdbison = 1;
    logdbrollison = 1;
    logdbrolldays = HV_CNF_DEFAULT_LOGDBROLLDAYS;
    mailsendport = HV_CNF_DEFAULT_MAILSENDPORT;
    showquickstart = 1;
    solvseslimit = HV_CNF_DEFAULT_SESSION_LIMIT;
    askseslimit = HV_CNF_DEFAULT_SESSION_LIMIT;
    return this;
}

void ServiceConfig::Release()
{
    // A new secret field belongs in this list; in the one below it would be released without
    // WipeSecretText overwriting its bytes.
    TextBuffer* secrets[] = {&dbpass,         &wwwsslpkeypp,         &mailsendpass,
                             &dbpassUnopened, &wwwsslpkeyppUnopened, &mailsendpassUnopened};
    for (TextBuffer* t : secrets) {
        WipeSecretText(t);
        t->Init();
    }
    // Together the two lists name every TextBuffer of the record; a text added to the struct must
    // join one of them.
    TextBuffer* texts[] = {&dbaddr,       &dbuser,     &dbname,       &dbpath,       &httpaddr,    &httpsaddr,
                           &webformproxy, &wwwbaseurl, &wwwsslcert,   &wwwsslpkey,   &wwwsslchain, &wwwsslstore,
                           &logpath,      &logdbpath,  &mailsendaddr, &mailsenduser, &cnfpath,     &cnfkeptnote};
    for (TextBuffer* t : texts) {
        t->Release();
        t->Init();
    }
}
