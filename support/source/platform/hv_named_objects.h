// hv_named_objects.h - the three objects helvnd shares with the control panel
// and outside tools: the stop event of a console run, the configuration-edit
// lock, and the status section a cluster health probe reads.
//
// Linux form: the stop event is a file in the run folder that every console
// run holds with a shared flock; "set" is a '1' written into it, and waiters
// learn of it through inotify. It exists while a run holds it. The edit lock
// is a non-blocking exclusive flock on another file there, so a holder that
// dies releases it. The status section is POSIX shared memory of three
// little-endian 32-bit words. Files are 0660, the section 0644.
#pragma once
#include <stdint.h>

#define HV_STOP_EVENT_NAME     "HelvaneSupport_event_"
#define HV_CONFIG_EDIT_NAME    "HelvaneSupport_configedit_"
#define HV_STATUS_SECTION_NAME "HelvnSup_Status"
#define HV_STATUS_SECTION_SIZE 12

struct NamedEvent;      // an open handle on the stop event
struct ConfigEditLock;  // a held configuration-edit lock

// Creates the stop event, or opens it when another run holds it already (it
// then keeps its state). A new event starts clear. None on failure.
NamedEvent* CreateNamedStopEvent(void);
// Opens the stop event only when a run holds it; none otherwise.
NamedEvent* OpenNamedStopEvent(void);
// Sets the event (manual reset: it stays set); 0 on success, 1 on failure.
int SetNamedEvent(NamedEvent* event);
// 1 when the event is set, 0 when clear or none.
int IsNamedEventSet(NamedEvent* event);
// A descriptor that becomes readable when the event may have changed
// (inotify); -1 when there is none. Used by AlertableWait.
int NamedEventWaitFd(NamedEvent* event);
// Drains the change notifications of NamedEventWaitFd.
void DrainNamedEventWaitFd(NamedEvent* event);
// Closes the handle; the last holder removes the file. None is ignored.
void CloseNamedEvent(NamedEvent* event);
// 1 while some run holds the stop event.
int NamedStopEventExists(void);

// Takes the configuration-edit lock without waiting; none when another
// holder (process or thread) has it or the lock file cannot be opened. The
// holding thread may take it again; every take is paired with one
// UnlockConfigEdit on the same thread.
ConfigEditLock* TryLockConfigEdit(void);
// Releases and closes a lock TryLockConfigEdit returned; none is ignored.
void UnlockConfigEdit(ConfigEditLock* lock);

// Writes the status section: port at 4, third word at 8, then 12 at 0.
// The section is created on the first call and kept; 0 written, 1 failed.
int PublishStatusSection(uint32_t httpsPort, uint32_t thirdWord);
// Reads the three words of the section as another process would; 0 when
// the section exists, 1 otherwise.
int ReadStatusSection(uint32_t words[3]);
// The shared-memory name: "/HelvnSup_Status", with a suffix derived from the
// run folder when HELVN_RUNDIR redirects it (so tests do not meet each other).
int GetStatusSectionName(char* out, unsigned outSize);
// Removes the section at the end of the process, as the system would when
// the last handle closes.
void CloseStatusSection(void);
