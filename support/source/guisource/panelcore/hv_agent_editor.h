// hv_agent_editor.h - the agent being edited in "Agent options" with its
// department permissions and the agents it supervises, the one permission and
// the one supervision row being added, and the directory sign-in settings
// with the state of their sign-in test. Also the permission controls' mapping,
// presets and list texts that the pages and the tests share.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"
#include "guisource/panelcore/hv_combo_item_list.h"

#define HV_AGENT_TEXT_SIZE       391  // 390 characters and the NUL
#define HV_AGENT_MESSAGE_SIZE    192
#define HV_AGENT_MAX_PASSWORD    400
#define HV_AGENT_PASSWORD_SIZE   402  // room for one character past the limit, so it is seen
#define HV_PERMISSION_CONTROLS   13
#define HV_PERMISSION_PRESETS    4
#define HV_DIRECTORY_TEXT_SIZE   625  // host and suffix: 624 characters and the NUL
#define HV_DIRECTORY_TEST_SIZE   256  // test account name and test password
#define HV_DIRECTORY_RESULT_SIZE 402

#define HV_AGENT_PASSWORD_TOO_LONG "The password is too long to store - the limit is 400 characters."
#define HV_AGENT_PASSWORD_FAILED   "The password could not be stored - type it again."

// The thirteen permission checkboxes in the editor's order.
enum PermissionControl {
    kPermAssignReply,
    kPermChangeStatus,
    kPermAddNotes,
    kPermPriorityEscalate,
    kPermMergeSplitTag,
    kPermAddArticles,
    kPermChangeSla,
    kPermEditOthersArticles,
    kPermMoveRequests,
    kPermPublishArticles,
    kPermSharePredefined,
    kPermDeleteRequests,
    kPermDeleteArticles,
};

struct AgentEditor {
    SolverRow agent;  // working copy of the agent
    int isNew;        // 1: the finish button reads "Add"
    char firstName[HV_AGENT_TEXT_SIZE];
    char lastName[HV_AGENT_TEXT_SIZE];
    char loginEmail[HV_AGENT_TEXT_SIZE];
    char description[HV_AGENT_TEXT_SIZE];
    char phone[HV_AGENT_TEXT_SIZE];
    char address[HV_AGENT_TEXT_SIZE];
    char newPassword[HV_AGENT_PASSWORD_SIZE];  // empty keeps the stored one; wiped by every store and Cancel
    bool allowPasswordChange;                  // sflags 1
    bool mustChangePassword;                   // sflags 2
    bool supervisionEnabled;                   // sflags 4
    bool notifyByEmail;                        // sflags 8 clear
    bool showProgressCard;                     // sflags 16 clear
    int32_t signInMethod;                      // 0 local password, 1 Active Directory
    PermissionsRowList permissions;
    int32_t selectedPermission;  // -1 none
    SupervisionRowList supervision;
    int32_t selectedSupervision;  // -1 none
    DeptRowList addableDepartments;
    ComboItemList addableNames;
    DeptRowList agentDepartments;
    ComboItemList agentDepartmentNames;
    SolverRowList supervisableAgents;
    ComboItemList supervisableNames;
    char message[HV_AGENT_MESSAGE_SIZE];  // why the last store was refused ("" when stored)
};

struct PermissionEditor {
    PermissionsRow row;
    int isNew;
    int32_t deptIndex;  // in the addable departments
    bool viewEnabled;
    int32_t viewScope;  // 0 all requests, 1 only those assigned to the agent
    bool controls[HV_PERMISSION_CONTROLS];
};

struct SupervisionEditor {
    SupervisionRow row;
    int32_t deptIndex;      // in the agent's departments; -1 none
    int32_t lastDeptIndex;  // the value seen in the last frame
    int32_t agentIndex;     // in the supervisable agents; -1 none
};

struct DirectorySignInEditor {
    AuthConfRow row;
    bool enabled;
    char host[HV_DIRECTORY_TEXT_SIZE];
    int32_t port;  // 0..65,535
    bool tls;
    char upnSuffix[HV_DIRECTORY_TEXT_SIZE];
    char testUser[HV_DIRECTORY_TEST_SIZE];
    char testPassword[HV_DIRECTORY_TEST_SIZE];  // zero after every test, Save and Cancel
    char result[HV_DIRECTORY_RESULT_SIZE];
    int succeeded;
    int testPending;  // "Testing ..." is shown; the test runs in the next frame
};

// Preset names and their (view, scope, thirteen controls) values.
extern const char* const kPermissionPresetNames[HV_PERMISSION_PRESETS];
void ApplyPermissionPreset(PermissionEditor* editor, int preset);
// The controls from a row, and the row's columns from the controls (1 or 0).
void LoadPermissionControls(PermissionEditor* editor, const PermissionsRow* row);
void StorePermissionControls(const PermissionEditor* editor, PermissionsRow* row);
// The four-line summary of a permission row (HV_CELL_SIZE bytes).
void FormatPermissionSummary(const PermissionsRow* row, char* out);
// First name, a blank and the last name into a list cell (HV_CELL_SIZE bytes).
void FormatAgentName(const SolverRow* agent, char* out);

void InitAgentEditor(AgentEditor* editor);
// Frees the five working lists and their combo texts (empty after).
void FreeAgentWorkingLists(AgentEditor* editor);
// Frees everything and wipes the typed password; the editor is as after Init.
void ReleaseAgentEditor(AgentEditor* editor);
void InitPermissionEditor(PermissionEditor* editor);
void ReleasePermissionEditor(PermissionEditor* editor);
void InitSupervisionEditor(SupervisionEditor* editor);
void ReleaseSupervisionEditor(SupervisionEditor* editor);
void InitDirectorySignInEditor(DirectorySignInEditor* editor);
// Wipes the test password too.
void ReleaseDirectorySignInEditor(DirectorySignInEditor* editor);
