// hv_web_settings.cpp - checks the configuration's web settings, applies them
// to a WebServer and starts it (see hv_web_settings.h).
#include "web/hv_web_settings.h"

#include <stdio.h>

#include "core/hv_log.h"
#include "core/hv_scrub_table.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "web/hv_web_server.h"

namespace {

// Writes through the log installed at the moment of the call; with none installed the line is
// dropped without a trace. The arguments stand in the opposite order to ServiceLog::Write, so take
// care when exchanging one for the other.
void LogLine(int level, const char* text)
{
    ServiceLog* log = GetInstalledServiceLog();
    if (log) log->Write(text, level);
}

// Adds no line end of its own, so callers supply it. The flush makes the text appear at once even
// when stdout is a pipe or a file, where it would otherwise sit in the buffer.
void Print(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// What the certificate settings left usable.
struct CertificateChoice {
    int storeChosen = 0;  // the certificate store is the source
    // Stays 0 when the path was too long, which also rules out the second start in
    // StartWithKeyFileFallback.
    int keySet = 0;       // a separate private key file is configured
    int passSet = 0;      // a pass phrase is configured
};

// A port is opened only when its switch is exactly 1. The two are independent, so plain HTTP and
// HTTPS can listen side by side; the last argument marks the TLS one.
void ApplyListeningPorts(WebServer& web, const ServiceConfig& config)
{
    if (config.httpisen == 1) web.AddListeningPort(config.httpaddr.CStr(), (int)config.httpport, 0);
    if (config.httpsisen == 1) web.AddListeningPort(config.httpsaddr.CStr(), (int)config.httpsport, 1);
}

// Each path longer than the server accepts is left out with a warning.
CertificateChoice ApplyCertificateSettings(WebServer& web, ServiceConfig& config, ServiceLog* log)
{
    CertificateChoice choice;
    int certLength = config.wwwsslcert.Length();
    if (web.SetCertificatePath(config.wwwsslcert.CStr()) != 0) {
        char line[160];
        snprintf(line, sizeof line,
                 "the configured sslcertpath is %d bytes long (limit %d) - ignored, HTTPS cannot start\n", certLength,
                 HV_WEB_PATH_LIMIT);
        Print(line);
        // The console has already had its own wording above, so print is 0 here and the warning
        // goes to the log alone.
        WarnHttpsSettingTooLong(log, "certificate file path (wwwsslcert)", certLength, 0);
    }
    // A path of 390 bytes still fits with its terminator; one of 391 is refused, leaves the field
    // empty and is not counted as a key file.
    if (CopyLimitedPath(web.keyFile, config.wwwsslpkey.CStr()) != 0)
        WarnHttpsSettingTooLong(log, "private key file path (wwwsslpkey)", config.wwwsslpkey.Length(), 1);
    else
        choice.keySet = config.wwwsslpkey.Length() > 0;
    if (CopyLimitedPath(web.chainFile, config.wwwsslchain.CStr()) != 0)
        WarnHttpsSettingTooLong(log, "intermediate certificates file path (wwwsslchain)", config.wwwsslchain.Length(),
                                1);
    choice.passSet = config.wwwsslpkeypp.Length() > 0;
    // The store counts as the source only when it is selected and a certificate in it is named.
    // The pass phrase goes to the server only in the other case, where files are used.
    if (config.wwwsslsource == 1 && config.wwwsslstore.Length() > 0) {
        choice.storeChosen = 1;
        if (CopyLimitedPath(web.certStoreSetting, config.wwwsslstore.CStr()) != 0)
            WarnHttpsSettingTooLong(log, "certificate store setting (wwwsslstore)", config.wwwsslstore.Length(), 1);
    } else if (choice.passSet && web.SetKeyPassphrase(config.wwwsslpkeypp.CStr(), config.wwwsslpkeypp.Length()) != 0) {
        LogLine(kLogWarn, "The configured HTTPS password or passphrase (wwwsslpkeypp) is longer than the web "
                          "server accepts - it is not used");
    }
    return choice;
}

// Describes the source settled by ApplyCertificateSettings, and stays silent when HTTPS is off.
void LogCertificateSource(const ServiceConfig& config, const CertificateChoice& choice)
{
    if (config.httpsisen != 1) return;
    if (config.wwwsslsource == 1 && !choice.storeChosen)
        LogLine(kLogWarn, "HTTPS certificate source: the Windows certificate store is selected but no "
                          "certificate is chosen - the certificate files are used instead");
    TextBuffer line;
    line.Init();
    if (choice.storeChosen) {
        line.AppendCStr("HTTPS certificate source: Windows certificate store ");
        line.AppendCStr(config.wwwsslstore.CStr());
    } else {
        line.AppendCStr("HTTPS certificate source: files (certificate ");
        line.AppendCStr(config.wwwsslcert.CStr());
        if (config.wwwsslpkey.Length() > 0) {
            line.AppendCStr(", key ");
            line.AppendCStr(config.wwwsslpkey.CStr());
        }
        if (config.wwwsslchain.Length() > 0) {
            line.AppendCStr(", chain ");
            line.AppendCStr(config.wwwsslchain.CStr());
        }
        // Only the presence of a pass phrase is logged, never its text.
        if (choice.passSet) line.AppendCStr(", password set");
        line.AppendCStr(")");
    }
    // A text that could not be built completely is left out of the log; the buffer is released
    // either way.
    if (!line.Failed()) LogLine(kLogNote, line.CStr());
    line.Release();
}

// Versions before this one read the key from the certificate file: when the
// separate key file made the certificate fail, that form is tried once more.
int StartWithKeyFileFallback(WebServer& web, ServiceConfig& config, const CertificateChoice& choice)
{
    // Start tells only that it failed, so the count of logged failures serves as a further sign.
    // If it stands at 3 before and still at 3 after, nothing was logged as a failure and no second
    // try is made.
    uint32_t failsBefore = GetLogFailCount();
    int started = web.Start() == 0;
    if (started || config.httpsisen != 1 || choice.storeChosen || !choice.keySet || GetLogFailCount() == failsBefore)
        return started;
    LogLine(kLogWarn, "HTTPS: the certificate did not load with the configured private key file (wwwsslpkey) "
                      "- starting once more without that file, as versions before this one did (the "
                      "certificate file must then hold the key)");
    // An empty key file field makes the next start take the key from the certificate file.
    web.keyFile[0] = 0;
    // The pass phrase is handed over anew for the second start. This relies on the configuration
    // record still holding it, so the wipe in StartWebServerFromConfig must stay after this
    // method.
    if (choice.passSet) web.SetKeyPassphrase(config.wwwsslpkeypp.CStr(), config.wwwsslpkeypp.Length());
    started = web.Start() == 0;
    if (started)
        LogLine(kLogWarn, "HTTPS started WITHOUT the configured private key file (wwwsslpkey): the key held in "
                          "the certificate file was used. Clear the private key file in the configuration "
                          "program's HTTPS certificate settings, or point it at this certificate's key - Check "
                          "certificate there shows the problem");
    else
        LogLine(kLogWarn, "HTTPS: starting without the private key file failed too - fix the reason given in "
                          "the first 'HTTPS certificate could not be loaded' line above");
    return started;
}

}  // namespace

void WarnHttpsSettingTooLong(ServiceLog* log, const char* what, int length, int print)
{
    char line[224];
    snprintf(line, sizeof line, "The configured HTTPS %s is %d bytes long (limit %d) - it is ignored", what, length,
             HV_WEB_PATH_LIMIT);
    if (print) {
        // The line end is printed separately to keep it out of the text that goes to the log.
        Print(line);
        Print("\n");
    }
    if (log) log->Write(line, kLogWarn);
}

// Everything the start depends on is filled in first, and the secrets are cleared only after the
// last start attempt.
int StartWebServerFromConfig(WebServer* web, ServiceConfig* config, ServiceLog* log)
{
    ApplyListeningPorts(*web, *config);
    // Every client behind the configured proxy shares its address.
    snprintf(web->trustedProxy, sizeof web->trustedProxy, "%s", config->webformproxy.CStr());
    web->SetLogCallback(LogAtLevel);
    web->logEnabled = 1;
    web->httpsWanted = 1;
    CertificateChoice choice = ApplyCertificateSettings(*web, *config, log);
    LogCertificateSource(*config, choice);
    int started = StartWithKeyFileFallback(*web, *config, choice);

    // The key is loaded (or will not be): the pass phrase is no longer needed.
    WipeKeyPassphraseSecret(config);
    // Drops the server's own copy as well, whether or not the start succeeded.
    web->SetKeyPassphrase(nullptr, 0);

    if (config->wwwsescookie == 0)
        LogLine(kLogNote, "wwwsescookie=0 selected: header session mode - agents sign in via a browser as usual; "
                          "the workspace keeps the session in its browser tab and sends it in a request header, "
                          "and no session cookie is set.");
    // The helper reports success as 1, while callers of this function expect 0 for a running
    // server.
    return started ? 0 : 1;
}
