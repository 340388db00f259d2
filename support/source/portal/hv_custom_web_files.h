// hv_custom_web_files.h - serving the organisation's own files from the held
// "www" folder under "/custom/<name>": a few known types, plain files lying
// directly in the folder, nothing else.
//
// A file is opened relative to the held folder without following a link, and
// its final path must be the folder's final path, "/" and the name, so nothing
// outside that one folder can be sent. Files are trusted like the branding HTML
// (only the system's administrator can write the folder); HTML is not a served
// type. Refusals leave the request unanswered (the web server answers 404); only
// files that are not plain or too large are logged, at most 10 lines a minute.
#pragma once

#include <stdint.h>

struct WebRequest;

enum {
    HV_CUSTOM_FILE_NAME_LIMIT = 64,
    HV_CUSTOM_FILE_SIZE_LIMIT = 16777216,
    HV_CUSTOM_FILE_PIECE = 65536,
    HV_CUSTOM_FILE_MAX_AGE = 31536000,
    HV_CUSTOM_REFUSAL_LINES_PER_MINUTE = 10,
};

// 1 and the content type (and whether the answer carries the picture policy)
// when the name is acceptable, else 0.
int CheckCustomWebFileName(const char* name, const char** contentType, int* withPolicy);
// 1 when a refusal line may be written now; the 11th of a minute writes the
// suppression line instead.
int AllowRefusalLogLine(void);
// "Custom web file %s is not a plain file - not served", when allowed.
void LogNotPlainFile(const char* name);
// Answers the request with the file, with 304, or not at all.
void ServeCustomWebFile(WebRequest* request, const char* name);
// Starts a fresh refusal minute (tests).
void ResetCustomWebFileLogRate(void);
