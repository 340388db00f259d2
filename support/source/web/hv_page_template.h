// hv_page_template.h - PageTemplate, a page text compiled into pieces: literal
// text, variables "##name##", zones hidden until shown, table sections that are
// never rendered, and files included from the custom web files folder.
//
// A page handler parses a template, sets variables and zones by name, renders it
// into one heap text and frees it; nothing is shared between threads. Included
// files are opened only below the folder given to SetTemplateIncludeFolder, as
// regular files, without any way out of it through "..", an absolute path or a
// symbolic link; with no folder set an include renders as nothing.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

enum TemplateNodeKind {
    kNodeText = 0,
    kNodeVariable = 1,
    kNodeTableBegin = 2,
    kNodeTableEnd = 3,
    kNodeZoneBegin = 4,
    kNodeZoneEnd = 5,
    kNodeUnreadableInclude = 8,
};

struct TemplateNode {
    int kind;
    std::string name;
    std::string text;  // literal text, or a variable's value
    bool hasText;      // a variable never set renders as nothing
    bool shown;        // zone begin: 1 once set
};

typedef std::vector<std::pair<std::string, size_t>> TemplateIndex;  // (name, node), sorted by name

struct PageTemplate {
    std::vector<TemplateNode> nodes;
    TemplateIndex variables;
    TemplateIndex zones;
    TemplateIndex tables;

    // Every variable of that name gets the value and every zone of it is shown;
    // none as the value changes nothing.
    void Set(const char* name, const char* value);
    // A new malloc'ed text (caller frees) and its length; none when empty.
    char* Render(size_t* length) const;

    // Calls visit with every piece of text the page shows, in order: literal
    // text and set variables outside hidden zones, never table sections.
    template <class Visit> void ForEachShownText(Visit visit) const
    {
        const std::string* hidden = nullptr;
        for (size_t i = 0; i < nodes.size(); ++i) {
            const TemplateNode& node = nodes[i];
            switch (node.kind) {
            case kNodeTableBegin: {
                size_t j = i + 1;
                while (j < nodes.size() && !(nodes[j].kind == kNodeTableEnd && nodes[j].name == node.name)) ++j;
                i = j;  // a table without its end skips the rest
                break;
            }
            case kNodeZoneBegin:
                if (!hidden && !node.shown) hidden = &node.name;
                break;
            case kNodeZoneEnd:
                if (hidden && *hidden == node.name) hidden = nullptr;
                break;
            case kNodeText:
            case kNodeVariable:
                if (!hidden && node.hasText) visit(node.text);
                break;
            default: break;
            }
        }
    }
};

enum {
    HV_TEMPLATE_NAME_LIMIT = 99,
    HV_TEMPLATE_INCLUDE_LIMIT = 10,
    HV_TEMPLATE_INCLUDE_BYTES = 4 * 1024 * 1024,
};

// Parses a copy of the text into a new template in *slot (an earlier one is freed).
PageTemplate* ParsePageTemplate(PageTemplate** slot, const char* text, size_t length);
void FreePageTemplate(PageTemplate* page);

// First index entry of that name and the number of entries with it.
size_t FindTemplateNames(const char* name, const TemplateIndex& index, size_t* count);
// Whether an include path is of the allowed form (relative, no "..", no "//").
bool IsSafeIncludePath(const char* path);
// The folder includes are opened below (an open folder handle, -1 for none).
void SetTemplateIncludeFolder(int folderHandle);
