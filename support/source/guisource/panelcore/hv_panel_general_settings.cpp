// hv_panel_general_settings.cpp - the General Settings buffers: loaded from the
// helvnd.cnf record, saved back to it and to the file, and the web ports
// they name.
#include "guisource/panelcore/hv_general_settings.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#include <string>

#include "core/hv_config_file.h"
#include "core/hv_service_config.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Copies at most 390 bytes of text, cut at a UTF-8 character boundary.
void CopyCut(char* field, const char* text, int32_t length)
{
    int32_t n = length < HV_GS_TEXT_SIZE - 1 ? length : HV_GS_TEXT_SIZE - 1;
    // text[n] is the first byte left out. If it continues a character, the cut lies inside that
    // character, so n moves back to its lead byte and the whole character goes. For a three-byte
    // character starting at offset 389, n goes from 390 to 389 and stops.
    if (n < length)
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    if (n > 0) memcpy(field, text, (size_t)n);
    field[n] = 0;
}

void LoadText(char* field, const TextBuffer& key)
{
    CopyCut(field, key.CStr(), key.Length());
}

void SaveText(TextBuffer* key, const char* field)
{
    key->Assign(field, (int32_t)strlen(field));
}

bool IsAllAddresses(const char* text)
{
    return strcasecmp(text, HV_ALL_IP_ADDRESSES) == 0;
}

bool ValidPort(int32_t port)
{
    return port >= 1 && port <= 65535;
}

// The record's fields this save may change, as they stood before it: put
// back when helvnd.cnf could not be written, so that nothing changes then.
struct SavedKeys {
    // Entry i of this table belongs to numbers[i], and likewise for the texts; the array sizes
    // follow from the tables. A field that SaveGeneralSettings writes needs an entry here, or a
    // failed file write would leave its new value in the record.
    static constexpr uint32_t ServiceConfig::*kNumbers[] = {
        &ServiceConfig::dbtype,        &ServiceConfig::dbport,        &ServiceConfig::httpisen,
        &ServiceConfig::httpport,      &ServiceConfig::httpsisen,     &ServiceConfig::httpsport,
        &ServiceConfig::wwwsslsource,  &ServiceConfig::manualstart,   &ServiceConfig::showquickstart,
        &ServiceConfig::logison,       &ServiceConfig::logrollison,   &ServiceConfig::logrollbytes,
        &ServiceConfig::lognewfreq,    &ServiceConfig::logfmt,        &ServiceConfig::logdbison,
        &ServiceConfig::logdbrollison, &ServiceConfig::logdbrolldays,
    };
    static constexpr TextBuffer ServiceConfig::*kTexts[] = {
        &ServiceConfig::dbaddr,       &ServiceConfig::dbuser,      &ServiceConfig::dbpass,
        &ServiceConfig::dbname,       &ServiceConfig::dbpath,      &ServiceConfig::httpaddr,
        &ServiceConfig::httpsaddr,    &ServiceConfig::wwwsslcert,  &ServiceConfig::wwwsslpkey,
        &ServiceConfig::wwwsslpkeypp, &ServiceConfig::wwwsslchain, &ServiceConfig::wwwsslstore,
        &ServiceConfig::logpath,      &ServiceConfig::logdbpath,
    };
    uint32_t numbers[sizeof kNumbers / sizeof kNumbers[0]];
    std::string texts[sizeof kTexts / sizeof kTexts[0]];
};

}  // namespace

GeneralConfigSnapshot* TakeGeneralConfigSnapshot(const ServiceConfig* config)
{
    SavedKeys* s = new SavedKeys();
    for (size_t i = 0; i < sizeof SavedKeys::kNumbers / sizeof SavedKeys::kNumbers[0]; i++)
        s->numbers[i] = config->*SavedKeys::kNumbers[i];
    for (size_t i = 0; i < sizeof SavedKeys::kTexts / sizeof SavedKeys::kTexts[0]; i++) {
        const TextBuffer& t = config->*SavedKeys::kTexts[i];
        // A copy of its own, so that assigning to the live buffer later does not alter the saved
        // text.
        s->texts[i].assign(t.CStr(), (size_t)t.Length());
    }
    // The caller gets an opaque handle and must pass it to EndGeneralConfigSnapshot exactly once,
    // which frees it on both success and failure.
    return reinterpret_cast<GeneralConfigSnapshot*>(s);
}

void EndGeneralConfigSnapshot(GeneralConfigSnapshot* snapshot, ServiceConfig* restoreInto)
{
    SavedKeys* s = reinterpret_cast<SavedKeys*>(snapshot);
    if (!s) return;
    if (restoreInto) {
        for (size_t i = 0; i < sizeof SavedKeys::kNumbers / sizeof SavedKeys::kNumbers[0]; i++)
            restoreInto->*SavedKeys::kNumbers[i] = s->numbers[i];
        for (size_t i = 0; i < sizeof SavedKeys::kTexts / sizeof SavedKeys::kTexts[0]; i++)
            (restoreInto->*SavedKeys::kTexts[i]).Assign(s->texts[i].data(), (int32_t)s->texts[i].size());
    }
    // The copies hold the secrets in the clear.
    for (std::string& t : s->texts)
        if (!t.empty()) OPENSSL_cleanse(&t[0], t.size());
    // The wipe has to come before the delete, and it uses OPENSSL_cleanse because a plain memset
    // on memory about to be freed may be optimised away.
    delete s;
}

int WebPortsChanged(int32_t oldCount, const int32_t* oldPorts, const int32_t* oldKinds, int32_t newCount,
                    const int32_t* newPorts, const int32_t* newKinds)
{
    // Only additions count. Going from HTTPS 443 and HTTP 80 to HTTPS 443 alone gives 0, while
    // moving HTTPS to 8443 gives 1, as does the same port under another kind.
    for (int32_t i = 0; i < newCount; i++) {
        bool found = false;
        for (int32_t j = 0; j < oldCount && !found; j++)
            found = oldPorts[j] == newPorts[i] && oldKinds[j] == newKinds[i];
        if (!found) return 1;
    }
    return 0;
}

int PanelModel::ValidateWebPorts(int32_t* badPort) const
{
    const GeneralSettingsBuffers& g = general;
    int32_t bad = 0;
    int verdict = 0;
    // Ports of a switched-off protocol are not judged. HTTPS is tested first, so when both ports
    // are out of range its number is the one reported; the clash (2) is looked for only once both
    // are in range.
    if (g.httpsOn && !ValidPort(g.httpsPort)) {
        verdict = 1;
        bad = g.httpsPort;
    } else if (g.httpOn && !ValidPort(g.httpPort)) {
        verdict = 1;
        bad = g.httpPort;
    } else if (g.httpsOn && g.httpOn && g.httpsPort == g.httpPort) {
        verdict = 2;
        bad = g.httpPort;
    }
    if (badPort) *badPort = bad;
    return verdict;
}

int PanelModel::CollectWebPorts(int32_t ports[3], int32_t kinds[3]) const
{
    const GeneralSettingsBuffers& g = general;
    int n = 0;
    if (g.httpsOn && ValidPort(g.httpsPort)) {
        ports[n] = g.httpsPort;
        kinds[n++] = HV_PORT_KIND_HTTPS;
    }
    // A port shared by both protocols is listed once, as HTTPS: with both on 443 the result is one
    // entry. At most two of the three slots are filled, and the rest are left untouched.
    if (g.httpOn && ValidPort(g.httpPort) && !(n == 1 && ports[0] == g.httpPort)) {
        ports[n] = g.httpPort;
        kinds[n++] = HV_PORT_KIND_HTTP;
    }
    return n;
}

int PanelModel::LoadGeneralSettings()
{
    const ServiceConfig& c = *copy.config;
    GeneralSettingsBuffers& g = general;
    // Types other than 1 and 2 show as the third choice, which SaveGeneralSettings writes back as
    // 3.
    g.dbTypeIndex = c.dbtype == 1 ? 0 : c.dbtype == 2 ? 1 : 2;
    g.previousDbTypeIndex = g.dbTypeIndex;
    LoadText(g.dbAddr, c.dbaddr);
    g.dbPort = (int32_t)c.dbport;
    LoadText(g.dbUser, c.dbuser);
    LoadText(g.dbPass, c.dbpass);
    LoadText(g.dbName, c.dbname);
    LoadText(g.dbPath, c.dbpath);
    g.httpOn = c.httpisen != 0;
    LoadText(g.httpAddr, c.httpaddr);
    // An empty address in the record stands for all addresses; the field shows the label instead,
    // and the save turns it back into empty text.
    if (!g.httpAddr[0]) strcpy(g.httpAddr, HV_ALL_IP_ADDRESSES);
    g.httpPort = (int32_t)c.httpport;
    g.httpsOn = c.httpsisen != 0;
    LoadText(g.httpsAddr, c.httpsaddr);
    if (!g.httpsAddr[0]) strcpy(g.httpsAddr, HV_ALL_IP_ADDRESSES);
    g.httpsPort = (int32_t)c.httpsport;
    LoadText(g.certFile, c.wwwsslcert);
    LoadText(g.keyFile, c.wwwsslpkey);
    LoadText(g.keyPass, c.wwwsslpkeypp);
    g.manualStart = c.manualstart != 0 ? 1 : 0;
    g.showQuickStart = c.showquickstart != 0;
    g.logToFile = c.logison != 0;
    LoadText(g.logPath, c.logpath);
    g.logRoll = c.logrollison != 0;
    g.logRollBytes = (int32_t)c.logrollbytes;
    g.logNaming = (int32_t)c.lognewfreq;
    g.logFormat = (int32_t)c.logfmt;
    g.logToDb = c.logdbison != 0;
    LoadText(g.logDbPath, c.logdbpath);
    g.logDbRoll = c.logdbrollison != 0;
    g.logDbRollDays = (int32_t)c.logdbrolldays;
    // CollectWebPorts writes only the entries it counts, so the unused slots are zeroed first.
    memset(g.loadPorts, 0, sizeof g.loadPorts);
    memset(g.loadKinds, 0, sizeof g.loadKinds);
    // Reads the buffers rather than the record, so the switches and ports above must be filled
    // before this call.
    g.loadPortCount = CollectWebPorts(g.loadPorts, g.loadKinds);
    return g.loadPortCount;
}

// A flag byte saves as 1 only when it holds exactly 1.
static uint32_t FlagValue(const bool& flag)
{
    unsigned char byte;
    // The raw byte is copied out because reading a bool that holds anything but 0 or 1 is
    // undefined. A byte of 2 therefore saves as 0.
    memcpy(&byte, &flag, 1);
    return byte == 1 ? 1u : 0u;
}

int PanelModel::SaveGeneralSettings()
{
    ServiceConfig* c = copy.config;
    const GeneralSettingsBuffers& g = general;
    // Must come before the first assignment below, or the snapshot would already hold new values.
    GeneralConfigSnapshot* before = TakeGeneralConfigSnapshot(c);
    c->dbtype = g.dbTypeIndex == 0 ? 1 : g.dbTypeIndex == 1 ? 2 : 3;
    SaveText(&c->dbaddr, g.dbAddr);
    c->dbport = (uint32_t)g.dbPort;
    SaveText(&c->dbuser, g.dbUser);
    SaveText(&c->dbpass, g.dbPass);
    SaveText(&c->dbname, g.dbName);
    SaveText(&c->dbpath, g.dbPath);
    c->httpisen = FlagValue(g.httpOn);
    // The label is matched without regard to case, so a retyped one is also saved as empty text
    // and not as an address.
    SaveText(&c->httpaddr, IsAllAddresses(g.httpAddr) ? "" : g.httpAddr);
    c->httpport = (uint32_t)g.httpPort;
    c->httpsisen = FlagValue(g.httpsOn);
    SaveText(&c->httpsaddr, IsAllAddresses(g.httpsAddr) ? "" : g.httpsAddr);
    c->httpsport = (uint32_t)g.httpsPort;
    SaveText(&c->wwwsslcert, g.certFile);
    SaveText(&c->wwwsslpkey, g.keyFile);
    SaveText(&c->wwwsslpkeypp, g.keyPass);
    c->manualstart = (uint32_t)g.manualStart;
    c->showquickstart = FlagValue(g.showQuickStart);
    c->logison = FlagValue(g.logToFile);
    SaveText(&c->logpath, g.logPath);
    c->logrollison = FlagValue(g.logRoll);
    c->logrollbytes = (uint32_t)g.logRollBytes;
    c->lognewfreq = (uint32_t)g.logNaming;
    c->logfmt = (uint32_t)g.logFormat;
    c->logdbison = FlagValue(g.logToDb);
    SaveText(&c->logdbpath, g.logDbPath);
    c->logdbrollison = FlagValue(g.logDbRoll);
    c->logdbrolldays = (uint32_t)g.logDbRollDays;

    // The file first: a start type or store changed for settings that were
    // never written would disagree with what the service reads at its start.
    int result = SaveConfigFile(c);
    if (result != 0) {
        // Restoring assigns and frees memory, which may change errno, so the value is kept across
        // it.
        const int error = errno;  // the caller words why
        EndGeneralConfigSnapshot(before, c);
        errno = error;
        return -1;
    }
    // No target is given, so the new values stay and the old copies are just wiped and freed.
    EndGeneralConfigSnapshot(before, nullptr);
    ApplyStartMode(c);
    // The store is opened with the settings just written. Type 1 passes the database path in the
    // argument where the other types pass a server address.
    OpenStore(c->dbtype, c->dbport, c->dbuser.CStr(), c->dbpass.CStr(), c->dbname.CStr(),
              c->dbtype == 1 ? c->dbpath.CStr() : c->dbaddr.CStr(), HV_PANEL_CONNECT_TIMEOUT_SEC);
    return 0;
}
