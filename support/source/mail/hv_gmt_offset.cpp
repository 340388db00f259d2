// hv_gmt_offset.cpp - GmtOffsetSeconds: the local zone's offset from UTC at a
// given time, from the two broken-down forms of that time.
#include <stdio.h>
#include <time.h>

#include "mail/hv_mail_sender.h"

long GmtOffsetSeconds(time_t t)
{
    struct tm utc, local;
    if (!gmtime_r(&t, &utc) || !localtime_r(&t, &local)) return 0;
    long offset = ((local.tm_hour - utc.tm_hour) * 60L + (local.tm_min - utc.tm_min)) * 60L;
    int dayDiff;
    if (local.tm_year == utc.tm_year) {
        dayDiff = local.tm_yday - utc.tm_yday;
        if (dayDiff > 1 || dayDiff < -1) {
            printf("unexpected condition when day difference is greater than 1: daydiff=%d, gmt-year=%d gmt-yday=%d, "
                   "local-year=%d local-yday=%d\n",
                   dayDiff, utc.tm_year, utc.tm_yday, local.tm_year, local.tm_yday);
            dayDiff = dayDiff > 0 ? 1 : -1;
        }
    } else {
        // Across a year end one side is on its last day and the other on day 0.
        dayDiff = local.tm_year > utc.tm_year ? 1 : -1;
    }
    if (dayDiff > 0) offset += 24L * 3600L;
    if (dayDiff < 0) offset -= 24L * 3600L;
    return offset;
}
