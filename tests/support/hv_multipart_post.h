// hv_multipart_post.h - one multipart/form-data POST to a real web server on
// loopback with libcurl, as a browser sends a form with files: the fields in
// order, then each file as a part of the named field. Header-only; programs
// that include it link CURL::libcurl.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/hv_web_test_client.h"

namespace hvtest {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// POST http://127.0.0.1:<port><path>; files are (file name, bytes), sent as
// application/octet-stream under fileField.
inline WebAnswer WebPostParts(int port, const std::string& path, const std::vector<std::string>& headerLines,
                              const FormValues& fields, const FormValues& files = {}, const char* fileField = "file")
{
    WebAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) return answer;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* list = nullptr;
    for (const std::string& h : headerLines) list = curl_slist_append(list, h.c_str());
    curl_mime* mime = curl_mime_init(curl);
    for (const auto& f : fields) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, f.first.c_str());
        curl_mime_data(part, f.second.data(), f.second.size());
    }
    for (const auto& f : files) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, fileField);
        curl_mime_filename(part, f.first.c_str());
        curl_mime_type(part, "application/octet-stream");
        curl_mime_data(part, f.second.data(), f.second.size());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    answer.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_mime_free(mime);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

}  // namespace hvtest
