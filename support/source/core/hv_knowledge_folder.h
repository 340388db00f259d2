// hv_knowledge_folder.h - the knowledge sources folder ("aiknowledge" in the data
// folder) that the AI drafting reads documents from, and the held-folder helper
// it shares with the custom web files folder.
//
// The folder is created when missing and held open for the whole run without
// following links, so a symbolic link put in its place cannot point the
// knowledge-file indexer at another part of the disk; the indexer reads the held
// folder's final path and keeps every file it opens below it. Failures use the
// system's own codes (3 no path, 206 too long, 267 not a folder, 4390 a link),
// others are mapped from errno; the errno is kept for the message.
#pragma once

#include <cstdint>

enum {
    HV_FOLDER_ERROR_PATH_NOT_FOUND = 3,
    HV_FOLDER_ERROR_ACCESS_DENIED = 5,
    HV_FOLDER_ERROR_INVALID_PARAMETER = 87,
    HV_FOLDER_ERROR_FILENAME_TOO_LONG = 206,
    HV_FOLDER_ERROR_DIRECTORY = 267,
    HV_FOLDER_ERROR_NOT_A_REPARSE_POINT_FOLDER = 4390,
    HV_FOLDER_FINAL_PATH_UNITS = 1024,
    HV_FOLDER_NAME_ROOM = 130,
    HV_KNOWLEDGE_PATH_LIMIT = 390,
    HV_FOLDER_MESSAGE_SIZE = 582,
};

struct HeldFolder {
    int handle;                                  // the open folder, -1 for none
    char finalPath[HV_FOLDER_FINAL_PATH_UNITS];  // as the system reports it
    int32_t length;
    int32_t form;   // 2: the resolved path
    int lastErrno;  // errno of the failure, 0 otherwise
};

struct KnowledgeFolderState {
    int available;                           // 1 once held; never cleared
    char path[HV_KNOWLEDGE_PATH_LIMIT + 1];  // "<data>/aiknowledge"
    HeldFolder folder;
    uint32_t lastError;
};

// Creates the folder when missing, opens it without following a link and reads
// its final path. 0, or one of the codes above (errno mapped otherwise).
uint32_t OpenFolderNoReparse(const char* path, HeldFolder* out);
// Maps an errno to the system's code for a folder failure.
uint32_t FolderErrorFromErrno(int err);

// Prepares the process's knowledge sources folder once. 0 held, 1 not available;
// the message (582 bytes, or none) is for the caller's log.
int PrepareKnowledgeFolder(char* message);
// The process-wide state, read by the knowledge-file indexer.
const KnowledgeFolderState* GetKnowledgeFolderState(void);
