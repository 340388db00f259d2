// hv_custom_page_template.h - the check of an organisation's own full-page
// portal template.
//
// An organisation may wrap every portal page in a whole HTML page of its own.
// The page must hold "<!--hv:content-->" where the requester interface goes;
// "<!--hv:head-->" and "<!--hv:title-->" are optional. Because the template is
// used as typed, it is read first with a small tokenizer and an emulation of
// the HTML tree builder's open-element stack: problems refuse it, warnings note
// weaknesses, and the positions tell the page frame where to splice. The
// service and the control panel run the same analysis with the same texts, so
// this file depends on nothing but the C library: no allocation, every read
// inside the given length.
#pragma once

#include <stdint.h>

#define HV_TEMPLATE_MAX_CODES 16
// Templates above this many bytes are analysed in full, then refused.
#define HV_TEMPLATE_MAX_BYTES 131072

// Problem codes (any one refuses the template) and warning codes.
enum CustomPageCode : int32_t {
    kTemplateNoContentMarker = 1,
    kTemplateManyContentMarkers = 2,
    kTemplateMarkerBadlyPlaced = 3,
    kTemplateNoHeadEnd = 4,
    kTemplateNoBody = 5,
    kTemplateManyHeadMarkers = 6,
    kTemplateOtherCharset = 7,
    kTemplateBaseTag = 8,
    kTemplateTooLong = 9,
    kTemplateNoViewport = 101,
    kTemplateNoLang = 102,
    kTemplateMainElement = 103,
    kTemplateDocumentWrite = 104,
    kTemplateTitleWithoutMarker = 105,
    kTemplateBareStyleRule = 106,
};

// Positions are byte offsets into the template, -1 for none.
struct CustomPageAnalysis {
    int32_t problems[HV_TEMPLATE_MAX_CODES];
    int32_t problemcount;
    int32_t warnings[HV_TEMPLATE_MAX_CODES];
    int32_t warningcount;
    int32_t length;
    int32_t headinsert;     // where the portal's own head items go
    int32_t headmarker;     // the accepted "<!--hv:head-->"
    int32_t headend;        // the first "</head>" before any "<body>"
    int32_t bodyopen;       // just after the first body start tag
    int32_t contentmarker;  // the first "<!--hv:content-->" after "<body>"
    int32_t bodyclose;      // the closing "</body>", else length
    int32_t hascharset;     // the template's own charset declaration can stay
    int32_t utf8charset;    // hascharset and no other character set declared
    int32_t hastitle;
    int32_t hasviewport;
    int32_t haslang;
    int32_t hasbase;
    int32_t maincount;
    int32_t docwrite;
    int32_t titlehasmarker;
    int32_t barestyle;
    int32_t contentmarkers;
    int32_t headmarkers;
    int32_t titlemarkers;
};

// Fills result (cleared first). 1 when at least one problem was found (the
// template must not be used), 0 when it may be used. A null text or a negative
// length is analysed as empty.
int AnalyseCustomPageTemplate(const char* text, int32_t length, CustomPageAnalysis* result);

// The text of a problem or warning code; "unknown template problem" for any other.
const char* CustomPageCodeText(int32_t code);
