// Header-only helpers for tests that talk to a real web server on loopback:
// a temporary folder, a free port, and one GET over HTTP or HTTPS with libcurl
// (test programs that include this link CURL::libcurl).
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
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

}  // namespace hvtest
