// hv_mail_check.cpp - placeholder bodies while the self-test is written.
#include "hv_mail_check.h"

int RunMailCheck(const char*) { return 1; }
