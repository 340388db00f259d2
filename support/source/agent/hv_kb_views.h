// hv_kb_views.h - the knowledge-base editor's article model rules and the
// views of its panel (category tree, home, lists, article row, read view,
// editor form). Each view appends markup to the page's answer buffer.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;

constexpr int32_t kKbTextLimit = 1248;     // title, summary, tags (UTF-16 units)
constexpr int32_t kKbCategoryLimit = 624;  // category name (UTF-16 units)
constexpr int32_t kKbSearchNeedleMax = 255;

// Values of a refused save, shown again in the editor. visibility: 0 pub, 1 int, 2 draft.
struct KbPostedArticle {
    uint64_t editid = 0;
    uint32_t kbcatid = 0;
    int32_t visibility = 1;
    TextBuffer title = {};
    TextBuffer summary = {};
    TextBuffer tags = {};
    TextBuffer content = {};
    ~KbPostedArticle();
};

// Values of a refused "+ New category".
struct KbPostedCategory {
    TextBuffer name = {};
    uint32_t parent = 0;
    int32_t internal = 0;
    ~KbPostedCategory();
};

// What every view reads: the agent, his two flags, the active categories,
// every article newest change first, and the times the "updated" lines use.
struct KbPanel {
    SupportStore* store;
    uint64_t sid;
    int mayEdit;
    int mayPublish;
    const KBCategoryRowList* categories;
    int categoriesLoaded;
    const KBArticleRowList* articles;
    int64_t now;
    int64_t todayStart;
};

// Another agent's draft is, for everything, not there.
bool IsVisibleKbArticle(const KBArticleRow* article, uint64_t sid);
// Open to the agent and not removed: counted, searched and listed.
bool IsListableKbArticle(const KBArticleRow* article, uint64_t sid);
bool IsOverUtf16Limit(const char* text, int32_t length, int32_t limit);
// True when some run of text, ASCII-lower-cased, equals needle (needle already lower case).
bool ContainsFolded(const TextBuffer* text, const char* needle, int32_t needleLength);
void FormatKbUpdatedTime(TextBuffer* out, int64_t seconds, int64_t todayStart);
const KBCategoryRowNode* FindKbCategory(const KBCategoryRowList* categories, uint32_t kbcatid);

void AppendKbVisibilityChip(TextBuffer* out, const KBArticleRow* article);
void RenderKbCategoryOptions(TextBuffer* out, const KBCategoryRowList* categories, uint32_t selected);
int CountKbArticlesInCategory(const KbPanel* panel, uint32_t kbcatid);
int CountKbArticlesUnder(const KbPanel* panel, uint32_t kbcatid);

// selectedCat: the tree's selected category (0 none); q: the search text shown
// (null when none); posted: values of a refused "+ New category" (or null).
void RenderKbCategoryTree(TextBuffer* out, const KbPanel* panel, uint32_t selectedCat, const char* q,
                          const KbPostedCategory* posted);
void RenderKbHome(TextBuffer* out, const KbPanel* panel);
// A non-empty q searches; else the list of category cat.
void RenderKbArticleList(TextBuffer* out, const KbPanel* panel, const char* q, uint32_t cat);
void RenderKbArticleRow(TextBuffer* out, const KbPanel* panel, const KBArticleRow* article);
// *openCat (may be null) gets the article's kbcatid when it is open to the agent.
void RenderKbArticleView(TextBuffer* out, const KbPanel* panel, uint64_t kbid, uint32_t* openCat);
// editid 0 = new article; posted: a refused save's values (or null).
void RenderKbArticleEditor(TextBuffer* out, const KbPanel* panel, uint64_t editid, const char* initialTitle,
                           const KbPostedArticle* posted);
