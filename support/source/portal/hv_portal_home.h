// hv_portal_home.h - the portal's home page: the organisation's branding, the
// chat launcher and the knowledge-base block (public categories with their
// article counts, and the five most viewed public articles).
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct WebRequest;
struct TextBuffer;

// Page 11 (the request's context carries the main store).
void HandlePortalHome(uint32_t pageId, WebRequest* request);

// The knowledge-base rows of the home page from the listed categories (in
// display order) and articles (most recently updated first): only public
// categories that hold a public article, and up to five public articles by
// views, the earlier listed first on equal counts.
void BuildHomeCategoryRows(const KBCategoryRowList* categories, const KBArticleRowList* articles, TextBuffer* out);
void BuildPopularArticleRows(const KBCategoryRowList* categories, const KBArticleRowList* articles, TextBuffer* out);
