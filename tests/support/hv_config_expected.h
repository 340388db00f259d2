// The bytes helvnd.cnf must hold after a first start on an empty data folder:
// five sections, 48 keys in file order, every line ending 0x0F 0x0D 0x0A,
// cnfver 2, paths below the data folder; and where a save kept a copy of a
// hand-written file. Header-only; shared by the configuration-file,
// run-sequence and panel start-up tests.
#pragma once

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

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

// The copies kept beside cnf under a dated name (helvnd.cnf.<date>-<time>.bak),
// sorted; helvnd.cnf.bak itself is not one of them.
inline std::vector<std::string> DatedConfigCopies(const std::string& cnf)
{
    const std::filesystem::path file(cnf);
    const std::string prefix = file.filename().string() + ".";
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename();
        if (name.rfind(prefix, 0) == 0 && name != prefix + "bak" && name.size() > prefix.size() + 4 &&
            name.compare(name.size() - 4, 4, ".bak") == 0)
            found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace hvtest
