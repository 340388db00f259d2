// hv_kill_point.h - named points between two writes where a test build can end
// the process at once, so that crash tests hit each window on purpose (the
// mail intake, ticket creation, stored files, replies, merges, status
// changes, splits, links, held-mail approvals and chat tickets). Only builds with the test suites compile the body in; it reads
// HV_TEST_KILL_AT (the point's name) and HV_TEST_KILL_AFTER (the how-many-th
// pass, default 1). Elsewhere it does nothing.
#pragma once

void KillPoint(const char* name);
