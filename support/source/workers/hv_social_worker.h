// hv_social_worker.h - the social worker's sweep: each due active channel's
// inbox read from its provider (X direct-message events, Graph API
// conversations of a Messenger page or an Instagram account) and every new
// message handed to the intake (hv_social_intake.h).
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct ServiceConfig;
struct TextBuffer;
struct WorkerSupervisor;

// One sweep (record may be null: no stop test but the social abort flag);
// the number of messages stored.
int32_t SweepSocialChannels(WorkerSupervisor* record, SupportStore* store);

// One poll of a channel with its opened token; cursor as read at the start
// (X: the highest message id handled; Graph: kept as it is); *counter counts
// the messages stored. 1 polled, 0 not.
int PollXChannel(const ServiceConfig* config, SupportStore* store, const SocialChannelRow* channel,
                 const TextBuffer* token, const char* cursor, int32_t* counter);
int PollGraphChannel(const ServiceConfig* config, SupportStore* store, const SocialChannelRow* channel,
                     const TextBuffer* token, const char* cursor, int32_t* counter);

// The social sweep of the worker frame.
int RunSocialWorkerSweep(WorkerSupervisor* record);
