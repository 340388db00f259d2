// hv_social_abort.h - the process-wide social abort flag: cleared by the
// social worker's start, set by its stop request and stop; the pollers, the
// AI routing and requests in flight give up when it is set.
#pragma once

void SetSocialAbort(int value);
int SocialAbortRequested(void);
