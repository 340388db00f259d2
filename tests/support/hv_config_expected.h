// The bytes helvnd.cnf must hold after a first start on an empty data folder:
// five sections, 48 keys in file order, every line ending 0x0F 0x0D 0x0A,
// cnfver 2, paths below the data folder. Header-only; shared by the
// configuration-file and run-sequence tests.
#pragma once

#include <time.h>

#include <initializer_list>
#include <string>

namespace hvtest {

// Lines joined with the configuration file's 0x0F 0x0D 0x0A line end.
inline std::string CnfLines(std::initializer_list<std::string> lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\x0f\r\n";
    return s;
}

// certs/sslcert_selfsigned_YYYYMMDD.pem for today's local date.
inline std::string DefaultCertificatePath(const std::string& data)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char date[40];
    snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return data + "/certs/sslcert_selfsigned_" + date + ".pem";
}

inline std::string ExpectedDefaultCnf(const std::string& data)
{
    return CnfLines({
        "[dbinfo]",
        "dbtype = 1",
        "dbaddr = ",
        "dbport = 3306",
        "dbuser = ",
        "dbpass = ",
        "dbname = ",
        "dbpath = " + data + "/helvn.db",
        "[wwwinfo]",
        "httpaddr = ",
        "httpport = 80",
        "httpisen = 0",
        "httpsaddr = ",
        "httpsport = 443",
        "httpsisen = 1",
        "chatboten = 0",
        "aisocroute = 0",
        "webformquiz = 0",
        "webformproxy = ",
        "wwwsescookie = 1",
        "outboundtlsverify = 1",
        "wwwbaseurl = ",
        "wwwsslcert = " + DefaultCertificatePath(data),
        "wwwsslpkey = ",
        "wwwsslpkeypp = ",
        "wwwsslchain = ",
        "wwwsslsource = 0",
        "wwwsslstore = ",
        "[loginfo]",
        "logpath = " + data + "/logs/helvnd.log",
        "logison = 1",
        "logrollison = 1",
        "logrollbytes = 2097152",
        "logfmt = 0",
        "lognewfreq = 0",
        "logdbpath = " + data + "/logs/helvndlog.db",
        "logdbison = 1",
        "logdbrollison = 1",
        "logdbrolldays = 60",
        "[mailsend]",
        "mailsendaddr = ",
        "mailsendport = 25",
        "mailsenduser = ",
        "mailsendpass = ",
        "mailsendprot = 0",
        "[runinfo]",
        "manualstart = 0",
        "showquickstart = 1",
        "cnfver = 2",
        "solvseslimit = 43200",
        "solvtimeout = 0",
        "askseslimit = 43200",
        "asktimeout = 0",
    });
}

}  // namespace hvtest
