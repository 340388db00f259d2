// hv_portal_kb.h - the public knowledge base of the portal: the article list
// by category or search, one article with the search words marked, and the
// suggestions the support form asks for while a requester types. Only public
// articles (not internal, hidden or draft) are ever shown, listed, counted or
// suggested.
#pragma once

struct WebRequest;
class CWGUIModelViewControllerHV_Index;

// Page 17: the list (cat, q) or one article (kbid); a shown article counts a view.
void HandleKbArticlePage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);
// Page 56: up to three article links for q, or an empty answer.
void HandleKbSuggestions(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);
