// Header-only helpers for tests that talk to a real web server on loopback:
// a temporary folder, a free port, and one GET over HTTP or HTTPS with libcurl
// (test programs that include this link CURL::libcurl).
#pragma once

#include <arpa/inet.h>
#include <ctype.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"

namespace hvtest {

// A mkdtemp folder removed with everything in it when the object goes away.
using WebTempDir = DbuTestFolder;

struct WebReply {
    long status = 0;    // HTTP status, 0 when no answer
    int curlCode = -1;  // CURLcode of the transfer
    std::string body;
};

inline size_t CollectBody(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// GET http://localhost:<port><path> or https://... The name localhost is pinned
// to 127.0.0.1; with caFile set the server certificate is verified against it.
inline WebReply WebGet(bool https, int port, const std::string& path, const std::string& caFile = "")
{
    WebReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    std::string url = std::string(https ? "https" : "http") + "://localhost:" + std::to_string(port) + path;
    std::string pin = "localhost:" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (https) {
        if (caFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        }
    }
    reply.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return reply;
}

// One request to http://127.0.0.1:<port><path> as sent (dot segments kept),
// with extra header lines and an optional body; the reply's raw header block
// (status line included) and body. Nothing is followed or decoded.
struct WebAnswer {
    long status = 0;
    int curlCode = -1;
    std::string headers;
    std::string body;
};

inline WebAnswer WebFetch(int port, const std::string& method, const std::string& path,
                          const std::vector<std::string>& headerLines = {}, const std::string& body = "")
{
    WebAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) return answer;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* list = nullptr;
    for (const std::string& h : headerLines) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    answer.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

// The value of a header in a raw header block ("" when absent).
inline std::string HeaderValue(const std::string& headers, const std::string& name)
{
    std::string lower = headers, key = "\n" + name + ":";
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    for (char& c : key) c = (char)tolower((unsigned char)c);
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < headers.size() && headers[at] == ' ') ++at;
    return headers.substr(at, headers.find("\r\n", at) - at);
}

}  // namespace hvtest
