// hv_mail_counters.cpp - clearing the conversion counters.
#include "mail/hv_mail_counters.h"

#include <cstring>

void hvmail_counters_init(hvmail_counters* counters)
{
    if (counters) memset(counters, 0, sizeof(*counters));
}
