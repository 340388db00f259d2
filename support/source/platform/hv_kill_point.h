// hv_kill_point.h - named points between two writes where a test build can end
// the process at once, so that crash tests hit each window on purpose (the
// mail intake, ticket creation, stored files, replies, merges, status
// changes, splits, links, held-mail approvals and chat tickets). Only builds with the test suites compile the body in; elsewhere it
// does nothing. What a point does is chosen by the environment:
//   HV_TEST_KILL_AT     the point's name: the process ends there (SIGKILL), at
//                       the HV_TEST_KILL_AFTER-th pass (default 1);
//   HV_TEST_HOLD_AT     a comma-separated list of names: the first pass of
//                       each stops its thread there (the rest of the process
//                       runs on) until the test lets it go, so that a test can
//                       meet two requests at a chosen moment;
//   HV_TEST_ANNOUNCE_AT a comma-separated list of names: every pass of one
//                       tells the test that it was passed, and goes on.
// Holds and announcements talk through files in HV_TEST_POINT_DIR: a held
// thread makes "<name>.held" and goes on once the test has made
// "<name>.go"; a passed announcement makes "<name>.passed".
#pragma once

void KillPoint(const char* name);
