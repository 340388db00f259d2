// hv_page_dispatch.h - DispatchPage, the one table from a page id to the
// function that answers it and the surface it belongs to.
//
// A request reaches DispatchPage from a controller with a typed page context.
// An id of the other surface (the agent-only pages reached through the portal)
// is answered like an unknown id, without calling its handler. The pages of the
// agent workspace and the portal live in libraries above this one: they install
// their handlers with SetPageHandler during start, before the web server runs;
// until then a listed id writes nothing and the web server answers by itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WebRequest;
class SupportStore;
struct TextBuffer;

typedef void (*PageHandler)(uint32_t pageId, WebRequest* request);

enum PageSurface {
    kPageSurfacePortal = 1,
    kPageSurfaceAgent = 2,
    kPageSurfaceBoth = 3,
};

// 0 when the id is in the table (and belongs to the request's surface), 1 when
// it is answered "-Page Not Found-".
int DispatchPage(uint32_t pageId, WebRequest* request);
// The surface of a listed id, 0 for an unknown one.
int PageSurfaceOf(uint32_t pageId);
// Installs the handler of a listed id; 1 when the id is not in the table.
int SetPageHandler(uint32_t pageId, PageHandler handler);

// Parses a page resource, sets the (name, value) pairs and renders it: a new
// malloc'ed text (caller frees) and its length, none when empty.
char* RenderResource(const char* resource, const char* const* pairs, int pairCount, size_t* length);

// Page 26: the agent sign-in page.
void HandleAgentSignInPage(uint32_t pageId, WebRequest* request);
// Page 19: the chat widget page with the department choice.
void HandleChatWidgetPage(uint32_t pageId, WebRequest* request);
// Page 11 until the portal's home page is installed: a small page that says so.
void HandlePortalHomePlaceholder(uint32_t pageId, WebRequest* request);
// The chat's department choice: the pre-chat form's block (preChatForm non-zero)
// or the chat widget page's inline label; empty with fewer than two active
// departments. No option is preselected.
void BuildChatDeptSelect(SupportStore* store, TextBuffer* out, int preChatForm);
