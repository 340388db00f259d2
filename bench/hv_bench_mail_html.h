// hv_bench_mail_html.h - the generated mail-like HTML the converter benchmarks share.
#pragma once

#include <cstdio>
#include <string>

namespace hvbench {

// A newsletter the way mail programs write one: nested tables with bgcolor and style,
// font tags, links with query strings, cid: and remote pictures, entities, non-ASCII
// text and quotes. Deterministic for a given size.
inline std::string MakeNewsletter(size_t size)
{
    std::string html = "<html><head><style>p{color:red}</style></head><body bgcolor=\"#eeeeee\">";
    unsigned n = 0;
    char block[2048];
    while (html.size() < size) {
        snprintf(block, sizeof block,
                 "<table width=\"100%%\" bgcolor=\"#f4f4f4\" cellpadding=\"10\" border=\"0\" "
                 "style=\"border-collapse:collapse\"><tr><td bgcolor=\"#ffffff\" "
                 "style=\"color:#333333;font-family:Arial;text-align:left\">"
                 "<font color=\"#0066cc\" face=\"Arial\" size=\"4\"><b>Headline %u &amp; caf&eacute; "
                 "\xE2\x80\x94 \"quoted\" &#x1F600;</b></font>"
                 "<p style=\"font-size:14px;color:#555555;margin:0\">M\xC3\xBCller's offer n&deg; %u: "
                 "<a href=\"https://example.com/item?id=%u&amp;utm_source=mail\" "
                 "style=\"color:#ffffff\">read more</a> &nbsp;&gt;&gt; "
                 "<img src=\"cid:img%u@example.com\" alt=\"Picture %u\" width=\"120\" height=\"80\">"
                 "<img src=\"https://cdn.example.com/banner/%u.png\" width=\"600\" height=\"200\" "
                 "alt=\"Banner\"><img src=\"https://t.example.com/o/%u.gif\" width=\"1\" height=\"1\">"
                 "</p><ul><li>First \xE2\x80\x9Cpoint\xE2\x80\x9D</li><li><i>Second</i> <span "
                 "style=\"font-weight:bold\">point</span></li></ul></td></tr></table>\r\n",
                 n, n, n, n % 40, n, n, n);
        html += block;
        n++;
    }
    html += "</body></html>";
    html.resize(size);
    return html;
}

}  // namespace hvbench
