/*
 * hv_web_resources.cpp - the lists of page templates and static assets the
 * program must carry, the lookup by name, and the start-up check that names every
 * one that is missing.
 */
#include "web/hv_web_resources.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "web/hv_embedded_resources.h"

// Turns a resource name into the bytes of an entry in the embedded table, and tests at start-up
// that the names listed here can be found. Lookups go through a name-to-position map that is built
// once, on first use, and then shared by all callers; the bytes themselves are fetched by
// position. The start-up check walks both lists with a lookup function it is handed, prints a line
// for each failure and returns a single flag. A page load uses the same lookup, but gives its
// caller an empty text when the name fails, so the pointer can still be read.
const char* const kPageResourceNames[] = {
    "WEB_HVASKER_MAINSUPPORT_PAGE_ALL",
    "WEB_HVASKER_WEBFORM_PAGE__ALL",
    "WEB_HVASKER_WEBFORM_PAGE__MARKUP",
    "WEB_HVASKER_WEBFORM_PAGE___ALL",
    "WEB_HVASKER_WEBFORM_PAGE___MARKUP",
    "WEB_HVASKER_WEBFORM_PAGE_ALL",
    "WEB_HVASKER_TICKET_CONFIRMATION_ALL",
    "WEB_HVASKER_STATUS_CHECK_PAGE_ALL",
    "WEB_HVASKER_KB_PAGE_ALL",
    "WEB_HVASKER_RATING_PAGE_ALL",
    "WEB_HVASKER_CHAT_WIDGET_ALL",
    "WEB_HV_PAGE_TEMPLATE_ALL",
    "WEB_HVFORMFIELD_TEXTBOX_ALL",
    "WEB_HVFORMFIELD_TEXTBOX_MARKUP",
    "WEB_HVASKER_MULTILINETEXTBOX_ALL",
    "WEB_HVASKER_MULTILINETEXTBOX_MARKUP",
    "WEB_HVASKER_NUMBERBOX_ALL",
    "WEB_HVASKER_NUMBERBOX_MARKUP",
    "WEB_HVASKER_CHECKBOX_ALL",
    "WEB_HVASKER_CHECKBOX_MARKUP",
    "WEB_HVASKER_DROPDOWN_ALL",
    "WEB_HVASKER_DROPDOWN_MARKUP",
    "WEB_HVSOLVER_LOGIN_PAGE_ALL",
    "WEB_HVSOLVER_LOGIN_FORM_ALL",
    "WEB_HVSOLVER_LOGIN_FORM_MARKUP",
    "WEB_HVSOLVER_LOGIN_FORM_CSS",
    "WEB_HVSOLVER_LOGIN_FORM_JS",
    "WEB_HVSOLVER_LOGIN_FORM_JSFN0",
    "WEB_HVSOLVER_LOGIN_FORM_JSFN1",
    "WEB_HVSOLVER_LOGIN_FORM_JSFN2",
    "WEB_HVSOLVER_LOGIN_FORM_JSFN3",
    "WEB_HVSOLVER_LOGIN_FORM_JSFN4",
    "WEB_HVSOLVER_MAIN_PAGE_ALL",
    "WEB_HVSOLVER_LOGOUT_BUTTON_ALL",
    "WEB_HVSOLVER_LOGOUT_BUTTON_MARKUP",
    "WEB_HVSOLVER_DASHBOARD_TAB_BUTTON_ALL",
    "WEB_HVSOLVER_DASHBOARD_TAB_BUTTON_MARKUP",
    "WEB_HVSOLVER_DASHBOARD_TAB_PANEL_ALL",
    "WEB_HVSOLVER_DASHBOARD_TAB_PANEL_MARKUP",
    "WEB_HVSOLVER_TICKETS_TAB_BUTTON_ALL",
    "WEB_HVSOLVER_TICKETS_TAB_BUTTON_MARKUP",
    "WEB_HVSOLVER_TICKETS_TAB_PANEL_ALL",
    "WEB_HVSOLVER_TICKETS_TAB_PANEL_MARKUP",
    "WEB_HVSOLVER_KNOWLEDGEBASE_TAB_BUTTON_ALL",
    "WEB_HVSOLVER_KNOWLEDGEBASE_TAB_BUTTON_MARKUP",
    "WEB_HVSOLVER_KNOWLEDGEBASE_TAB_PANEL_ALL",
    "WEB_HVSOLVER_KNOWLEDGEBASE_TAB_PANEL_MARKUP",
    "WEB_HVSOLVER_METRICS_TAB_BUTTON_ALL",
    "WEB_HVSOLVER_METRICS_TAB_BUTTON_MARKUP",
    "WEB_HVSOLVER_METRICS_TAB_PANEL_ALL",
    "WEB_HVSOLVER_METRICS_TAB_PANEL_MARKUP",
    "WEB_HVSOLVER_TICKET_DETAIL_ALL",
    "WEB_HVSOLVER_TICKET_DETAIL_MARKUP",
    "WEB_HVSOLVER_TICKET_REPLY_FORM_ALL",
    "WEB_HVSOLVER_TICKET_REPLY_FORM_MARKUP",
    "WEB_HVSOLVER_TICKET_ASSIGN_FORM_ALL",
    "WEB_HVSOLVER_TICKET_ASSIGN_FORM_MARKUP",
    "WEB_HVSOLVER_TICKET_ACTION_FORM_ALL",
    "WEB_HVSOLVER_TICKET_ACTION_FORM_MARKUP",
    "WEB_HVSOLVER_TICKET_AIDRAFT_ALL",
    "WEB_HVSOLVER_TICKET_AIDRAFT_MARKUP",
    "WEB_HVSOLVER_TICKET_SUMMARIZE_ALL",
    "WEB_HVSOLVER_TICKET_SUMMARIZE_MARKUP",
    "WEB_HVSOLVER_TICKET_KBDRAFT_ALL",
    "WEB_HVSOLVER_TICKET_KBDRAFT_MARKUP",
    "WEB_HVASKER_CHAT_ENDPOINT_ALL",
    "WEB_HVASKER_CHAT_ENDPOINT_MARKUP",
    "WEB_HVSOLVER_CHAT_PANEL_ALL",
    "WEB_HVSOLVER_CHAT_PANEL_MARKUP",
    "WEB_HVSOLVER_MD_PREVIEW_ALL",
    "WEB_HVSOLVER_MD_PREVIEW_MARKUP",
    "WEB_HVSOLVER_DASHBOARD_PANEL_ALL",
    "WEB_HVSOLVER_DASHBOARD_PANEL_MARKUP",
    "WEB_HVSOLVER_REPORTS_PANEL_ALL",
    "WEB_HVSOLVER_REPORTS_PANEL_MARKUP",
    "WEB_HVSOLVER_TICKET_SEARCH_ALL",
    "WEB_HVSOLVER_TICKET_SEARCH_MARKUP",
    "WEB_HVSOLVER_WHOAMI_ALL",
    "WEB_HVSOLVER_WHOAMI_MARKUP",
    "WEB_HVSOLVER_CHANGE_PASSWORD_ALL",
    "WEB_HVSOLVER_CHANGE_PASSWORD_MARKUP",
    "WEB_HVSOLVER_MAILADMIN_PANEL_ALL",
    "WEB_HVSOLVER_MAILADMIN_PANEL_MARKUP",
    "WEB_HVSOLVER_REPORTS_PRINT_ALL",
    "WEB_HVSOLVER_REPORTS_PRINT_MARKUP",
    "WEB_HVSOLVER_REPORTS_CSV_ALL",
    "WEB_HVSOLVER_REPORTS_CSV_MARKUP",
    "WEB_HVASKER_SUGGEST_ENDPOINT_ALL",
    "WEB_HVASKER_SUGGEST_ENDPOINT_MARKUP",
    "WEB_HVSOLVER_ATTACH_DOWNLOAD_ALL",
    "WEB_HVSOLVER_ATTACH_DOWNLOAD_MARKUP",
    "WEB_HVSOLVER_PREDEF_PANEL_ALL",
    "WEB_HVSOLVER_PREDEF_PANEL_MARKUP",
    "WEB_HVSOLVER_PREDEF_SAVE_ALL",
    "WEB_HVSOLVER_PREDEF_SAVE_MARKUP",
    "WEB_HVSOLVER_AIPROMPT_ALL",
    "WEB_HVSOLVER_AIPROMPT_MARKUP",
};
// Counted here because the header declares the array without a bound, so sizeof cannot be applied
// to it in other files. The count follows the list by itself: 97 pointers divided by the size of
// one pointer gives 97.
const int kPageResourceCount = (int)(sizeof kPageResourceNames / sizeof kPageResourceNames[0]);

// The lookup uses only the resource name; the file name serves the failure message, so a wrong one
// misleads the reader of the log but does not make the check fail.
const AssetResourceName kAssetResourceNames[] = {
    {"ASSET_SCRIPT_JS", "script.js"},
    {"ASSET_SCRIPT_INIT_JS", "script-init.js"},
    {"ASSET_SCRIPT_INIT_MIN_JS", "script-init.min.js"},
    {"ASSET_AJAX_MIN_JS", "ajax.min.js"},
    {"ASSET_UTILS_JS", "utils.js"},
    {"ASSET_UTILS_MIN_JS", "utils.min.js"},
    {"ASSET_HVEDIT_JS", "hvedit.js"},
    {"ASSET_STYLE_CSS", "_autogen_web/style.css"},
    {"ASSET_STYLE_MIN_CSS", "_autogen_web/style.min.css"},
    {"ASSET_WEBFONTS_CSS", "_autogen_web/webfonts.css"},
    {"ASSET_SV_CSS", "sv.css"},
    {"ASSET_AGENT_CSS", "agent.css"},
    {"ASSET_LOGO_AGENT_SIGNIN_GIF", "logo-agent-signin.gif"},
    {"ASSET_HV_LOGO_PNG", "hv-logo.png"},
    {"FONT_PUBLIC_SANS_LATIN_400_NORMAL_WOFF2", "webfonts/public-sans-latin-400-normal.woff2"},
    {"FONT_PUBLIC_SANS_LATIN_400_NORMAL_WOFF", "webfonts/public-sans-latin-400-normal.woff"},
    {"FONT_PUBLIC_SANS_LATIN_500_NORMAL_WOFF2", "webfonts/public-sans-latin-500-normal.woff2"},
    {"FONT_PUBLIC_SANS_LATIN_500_NORMAL_WOFF", "webfonts/public-sans-latin-500-normal.woff"},
    {"FONT_PUBLIC_SANS_LATIN_600_NORMAL_WOFF2", "webfonts/public-sans-latin-600-normal.woff2"},
    {"FONT_PUBLIC_SANS_LATIN_600_NORMAL_WOFF", "webfonts/public-sans-latin-600-normal.woff"},
    {"FONT_PUBLIC_SANS_LATIN_700_NORMAL_WOFF2", "webfonts/public-sans-latin-700-normal.woff2"},
    {"FONT_PUBLIC_SANS_LATIN_700_NORMAL_WOFF", "webfonts/public-sans-latin-700-normal.woff"},
    {"FONT_PUBLIC_SANS_LATIN_900_NORMAL_WOFF2", "webfonts/public-sans-latin-900-normal.woff2"},
    {"FONT_PUBLIC_SANS_LATIN_900_NORMAL_WOFF", "webfonts/public-sans-latin-900-normal.woff"},
    {"FONT_MERRIWEATHER_LATIN_400_NORMAL_WOFF2", "webfonts/merriweather-latin-400-normal.woff2"},
    {"FONT_MERRIWEATHER_LATIN_400_NORMAL_WOFF", "webfonts/merriweather-latin-400-normal.woff"},
    {"FONT_MERRIWEATHER_LATIN_700_NORMAL_WOFF2", "webfonts/merriweather-latin-700-normal.woff2"},
    {"FONT_MERRIWEATHER_LATIN_700_NORMAL_WOFF", "webfonts/merriweather-latin-700-normal.woff"},
    {"FONT_MERRIWEATHER_LATIN_900_NORMAL_WOFF2", "webfonts/merriweather-latin-900-normal.woff2"},
    {"FONT_MERRIWEATHER_LATIN_900_NORMAL_WOFF", "webfonts/merriweather-latin-900-normal.woff"},
};
const int kAssetResourceCount = (int)(sizeof kAssetResourceNames / sizeof kAssetResourceNames[0]);

namespace {

// A single NUL with static lifetime, so the pointer handed out for a failed load stays valid and
// reads as a string of length zero. It is const and shared, so callers must not write through it
// or free it.
const char kSharedEmptyText[1] = {0};

// Returns a reference to the one map, which lives until the program exits. It stores positions
// rather than copies of the entries, so a position is valid only while the table keeps its order.
const std::unordered_map<std::string, int>& ResourceIndex()
{
    // A function-local static is initialised exactly once even when several threads make the first
    // call together; afterwards the map is only read, so lookups need no lock.
    static const std::unordered_map<std::string, int> index = [] {
        std::unordered_map<std::string, int> m;
        EmbeddedResource r;
        // The first non-zero return ends the scan, so positions must run from 0 without a gap: if
        // position 5 failed, entries from 6 on would not be indexed. emplace keeps an existing
        // key, so with the same name at 3 and 9, position 3 wins.
        for (int i = 0; GetEmbeddedResource(i, &r) == 0; ++i) m.emplace(r.name, i);
        return m;
    }();
    return index;
}

}  // namespace

// A hit says only that the name is in the table. An entry of size zero still counts as found,
// which is why the callers here test the size themselves.
int FindEmbeddedResourceByName(const char* name, EmbeddedResource* out)
{
    // Must come before the find below, which builds a std::string from the name; doing that from a
    // null pointer is undefined.
    if (!name || !out) return 1;
    const auto& index = ResourceIndex();
    // The match is exact, including case and the number of underscores: names that differ only in
    // PAGE_ALL, PAGE__ALL and PAGE___ALL are three separate resources.
    auto it = index.find(name);
    // On a miss the output is left untouched, so callers must not read it after a non-zero return.
    if (it == index.end()) return 1;
    return GetEmbeddedResource(it->second, out);
}

// Hands out a pointer into the embedded data, not a copy, so the caller must not free it. Passing
// a null text pointer turns the call into a plain presence test.
int LoadWebResource(const char* name, const char** text)
{
    EmbeddedResource r;
    // The order of the two tests matters: r is not initialised, and its size is read only once the
    // lookup has succeeded.
    if (FindEmbeddedResourceByName(name, &r) != 0 || r.size == 0) {
        if (text) *text = kSharedEmptyText;
        return 1;
    }
    if (text) *text = reinterpret_cast<const char*>(r.data);
    return 0;
}

// The lookup is a parameter, so the same check can run over another source of resources. It is
// called without a null test and must return 0 only after filling the entry.
int CheckWebResources(WebResourceLookup lookup)
{
    int failed = 0;
    EmbeddedResource r;
    for (int i = 0; i < kPageResourceCount; ++i) {
        // A page of size zero is treated like one that was not found. The loop carries on after a
        // failure, so one run names all the failing pages instead of one per attempt.
        if (lookup(kPageResourceNames[i], &r) != 0 || r.size == 0) {
            printf("FATAL: embedded web resource \"%s\" is missing from this executable\n", kPageResourceNames[i]);
            failed = 1;
        }
    }
    for (int i = 0; i < kAssetResourceCount; ++i) {
        if (lookup(kAssetResourceNames[i].resource, &r) != 0 || r.size == 0) {
            printf("FATAL: embedded web resource %s (%s) is missing or empty in this executable\n",
                   kAssetResourceNames[i].resource, kAssetResourceNames[i].fileName);
            // A flag, not a count: three failures still return 1.
            failed = 1;
        }
    }
    // Pushes the lines out now, since stdout to a pipe or file is normally buffered and they could
    // be lost if the process then ended abruptly.
    fflush(stdout);
    return failed;
}

int LoadWebResources(void)
{
    return CheckWebResources(FindEmbeddedResourceByName);
}
