// hv_session_pages.h - the agent pages of the session: sign-in post (27), the
// agent shell (28), sign-out (29), session status and extension (51) and the
// password change (52).
#pragma once

#include <stdint.h>

struct WebRequest;
struct TextBuffer;
struct ServiceConfig;

// Installs the five handlers in the page table.
void InstallSessionPages(void);

void HandleAgentLogin(uint32_t pageId, WebRequest* request);
void HandleAgentHome(uint32_t pageId, WebRequest* request);
void HandleAgentSignOut(uint32_t pageId, WebRequest* request);
void HandleSessionExtend(uint32_t pageId, WebRequest* request);
void HandleChangePassword(uint32_t pageId, WebRequest* request);

// 200 text/plain, no-store, an optional Set-Cookie, then the body.
void SendLoginAnswer(WebRequest* request, const char* body, const char* cookie);
void RenderChangePasswordPage(TextBuffer* out, bool required, const char* message, const char* noticeClass);
