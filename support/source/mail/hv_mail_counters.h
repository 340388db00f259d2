// hv_mail_counters.h - hvmail_counters, the 53 counters of one message-body conversion.
//
// The record's order is fixed: the self-test names each counter by key and the
// sanitizer copies its 26 counters into the rich block as one contiguous run.
#pragma once

#include <cstdint>

// The sanitizer's own counters, in the order it keeps and copies them.
struct hvmail_rich_counters {
    int32_t elements;
    int32_t images;
    int32_t img_dropped;
    int32_t img_placeholder;
    int32_t links_refused;
    int32_t dropped;
    int32_t unwrapped;
    int32_t attrs_dropped;
    int32_t capped;
    int32_t bad_utf8;
    int32_t controls;
    int32_t markup_dropped;
    int32_t remote_blocked;
    int32_t tracking_dropped;
    int32_t data_images;
    int32_t styles_kept;
    int32_t styles_dropped;
    int32_t unused18;  // never written
    int32_t tables;
    int32_t unused20;  // never written
    int32_t unused21;  // never written
    int32_t units;
    int32_t units_removed;
    int32_t units_context;
    int32_t ctx_blocks;
    int32_t ctx_capped;
};
static_assert(sizeof(hvmail_rich_counters) == 26 * sizeof(int32_t), "26 rich counters");

struct hvmail_stats_head {
    int32_t pictures;
    int32_t pic_placeholders;
    int32_t pic_as_files;
    int32_t pic_quoted;
    int32_t data_images;
    int32_t remote_blocked;
    int32_t tracking_dropped;
    int32_t files;
    int32_t files_skipped;
    int32_t quote_cut;
    int32_t text_cut;
    int32_t html_fallback;
    int32_t orig_kept;
    int32_t orig_skipped;
    int32_t text_from_html;
    int32_t quote_note;
    int32_t files_noted;
};

struct hvmail_stats_tail {
    int32_t quote_units_removed;
    int32_t quote_units_context;
    int32_t quote_regions;
    int32_t quote_interleaved;
    int32_t quote_known;
    int32_t quote_struct;
    int32_t quote_priors;
    int32_t quote_units_header;
    int32_t quote_units_banner;
    int32_t origtxt_kept;
};

struct hvmail_counters {
    hvmail_stats_head stats;
    hvmail_rich_counters rich;
    hvmail_stats_tail tail;
};
static_assert(sizeof(hvmail_counters) == 53 * sizeof(int32_t), "53 counters, no padding");

void hvmail_counters_init(hvmail_counters* counters);
