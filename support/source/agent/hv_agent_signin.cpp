// hv_agent_signin.cpp - sign-in against the stored password or the directory,
// the new session, and the password change.
#include "agent/hv_agent_signin.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include <openssl/crypto.h>

#include "agent/hv_agent_text.h"
#include "agent/hv_session_standing.h"
#include "agent/hv_signin_audit.h"
#include "core/hv_log.h"
#include "core/hv_password.h"
#include "db/hv_config_cache.h"
#include "db/hv_param_list.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_directory_bind.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"

namespace {

// Decides whether a typed login and password open an agent session, and carries out a password
// change. Sign-in finds the agent in the cached list, reads his row anew from the database, checks
// the password as the row's authsource asks, then refreshes the cache and fills a session. The
// controller lock guards the cached list and the sessions; database work, the directory check and
// hashing run outside it. Cached rows and sessions are therefore looked up again after each gap,
// and callers must not already hold the lock.
const char kPasswordPrefix[] = "$hvs1$";
const size_t kPasswordPrefixLength = 6;

// Frees the rows read from the database on every return path; pointers into the list end with it.
struct ScopedSolverList {
    SolverRowList list;
    ScopedSolverList() { InitRowList(&list); }
    ~ScopedSolverList() { FreeSolverRowList(&list); }
};

struct ScopedAuthConf {
    AuthConfRow row;
    ScopedAuthConf() { ClearAuthConfRow(&row); }
    ~ScopedAuthConf() { FreeAuthConfRowStrings(&row); }
};

// Wipes a secret copied into a std::string before it goes.
struct WipedText {
    std::string text;
    ~WipedText()
    {
        // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
        // optimised away.
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// The agent id and login of the cached agent with that login, 0 when none.
uint64_t FindAgentByLogin(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, std::string* login)
{
    // The login is copied out under the lock, since the row may change or go once the lock is
    // released.
    std::lock_guard<std::mutex> hold(controller->lock);
    for (SolverRowNode* a = controller->store->solverList.first; a; a = a->next) {
        if (strcasecmp(a->loginemail.CStr(), typedName) == 0) {
            *login = a->loginemail.CStr();
            return a->sid;
        }
    }
    return 0;
}

// -1 read failure, 0 no row, 1 the row in *out.
int ReadAgentRow(SupportStore* store, uint64_t sid, ScopedSolverList* rows)
{
    ScopedTextBuffer sql("SELECT sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
                         "displayorder, sflags, authsource FROM helvn_s_solver WHERE sid = ?;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, (int64_t)sid)) return -1;
    int32_t n = SelectRowsWithRetry<SolverRow>(store->GetConnection(), sql.get(), params.get(), &rows->list);
    if (n < 0) return -1;
    SolverRowNode* row = rows->list.first;
    if (n == 0 || !row) return 0;
    // A text that failed makes the whole read a failure, so sign-in reports the database as
    // unavailable instead of judging an incomplete row.
    if (row->firstname.Failed() || row->lastname.Failed() || row->loginemail.Failed() || row->password.Failed())
        return -1;
    return 1;
}

// Accepts only the prefix followed by a digest of exactly the expected length; a stored value in
// any other form refuses every password.
bool CheckStoredPassword(const char* stored, const char* password)
{
    if (!password || !*password || !stored) return false;
    if (strncmp(stored, kPasswordPrefix, kPasswordPrefixLength) != 0) return false;
    const char* digest = stored + kPasswordPrefixLength;
    if (strlen(digest) != HV_PASSWORD_DIGEST_CHARS) return false;
    return VerifyPassword(password, (int)strlen(password), digest) == 1;
}

// 0 signed in through the directory; 1 refused (the reason audited).
int CheckDirectoryPassword(SupportStore* store, const std::string& login, const char* password)
{
    ScopedAuthConf conf;
    // An unreadable or disabled configuration refuses before the directory is asked. No line is
    // written here then; SignInAgent still records the failed attempt.
    if (store->ReadAuthConf(&conf.row) != 1 || conf.row.isenabled == 0) return 1;
    std::string bindName = DirectoryNameOf(login, conf.row.upnsuffix.CStr());
    const char* message = nullptr;
    DirectoryBindSettings settings = {conf.row.ldaphost.CStr(), conf.row.ldapport, conf.row.usessl};
    if (CheckDirectorySignIn(settings, bindName.c_str(), password, &message) == 0) return 0;
    WriteAuditLine("ad sign-in error", login.c_str(), message);
    return 1;
}

// Counts the bytes that start a character: continuation bytes have the top bits 10 and are
// skipped. An e with an acute accent is C3 A9, two bytes, and counts as 1.
int CountUtf8Characters(const char* text)
{
    int n = 0;
    for (; *text; ++text)
        if (((unsigned char)*text & 0xC0) != 0x80) ++n;
    return n;
}

// The target must have HV_SESSION_TEXT_ROOM bytes; longer text is cut and null becomes empty.
void CopyText(char* out, const char* text)
{
    snprintf(out, HV_SESSION_TEXT_ROOM, "%s", text ? text : "");
}

}  // namespace

std::string DirectoryNameOf(const std::string& login, const std::string& suffix)
{
    char name[HV_DIRECTORY_LOGON_SIZE];
    FormDirectoryLogonName(login.c_str(), suffix.c_str(), name, sizeof name);
    return name;
}

// Gives 1 for a stored login, 2 for a login's directory form and 0 for neither; login is set only
// for 1 and 2. The stored logins are tried first, so a name that fits both ways counts as 1.
int FindAgentLoginForName(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, std::string* login)
{
    if (!typedName || !*typedName) return 0;
    if (FindAgentByLogin(controller, typedName, login)) return 1;
    // A name without an @ is not tried as a directory name, which also saves reading the
    // configuration.
    if (!strchr(typedName, '@')) return 0;
    ScopedAuthConf conf;
    if (controller->store->ReadAuthConf(&conf.row) != 1) return 0;
    std::string suffix = conf.row.upnsuffix.CStr();
    // Taken only now: FindAgentByLogin locks the same mutex itself, and the configuration is read
    // without it.
    std::lock_guard<std::mutex> hold(controller->lock);
    for (SolverRowNode* a = controller->store->solverList.first; a; a = a->next) {
        if (strcasecmp(DirectoryNameOf(a->loginemail.CStr(), suffix).c_str(), typedName) == 0) {
            *login = a->loginemail.CStr();
            return 2;
        }
    }
    return 0;
}

// An unknown name does not appear in the text, only its length in characters. The caller can tell
// that case by the empty login.
void DescribeTypedName(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, char* out, size_t size,
                       std::string* login)
{
    login->clear();
    int how = FindAgentLoginForName(controller, typedName, login);
    if (how == 1)
        snprintf(out, size, "%.319s", login->c_str());
    else if (how == 2)
        snprintf(out, size, "%.319s (typed as its directory name)", login->c_str());
    else
        snprintf(out, size, "an unknown name (%d characters)", CountUtf8Characters(typedName ? typedName : ""));
}

// Returns 1 with the session copied to out, else 0. A nonzero code sets a database failure apart
// from a refusal; a wrong password, an inactive agent and an unknown name all leave it at 0.
int SignInAgent(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* password,
                const char* fingerprint, AgentSession* out, int* code)
{
    if (code) *code = 0;
    if (!controller || !typedName || !*typedName || !password || !fingerprint || !out) return 0;
    std::string login;
    uint64_t sid = FindAgentByLogin(controller, typedName, &login);
    if (!sid) {
        // An agent signs in only under its stored login, never its directory form.
        char who[400];
        DescribeTypedName(controller, typedName, who, sizeof who, &login);
        WriteSignInFailureLine("failed sign-in attempt", who, "", login.empty() ? nullptr : login.c_str(),
                               SignInSecondsNow());
        return 0;
    }
    // The cache only supplied the id. Password, active flag and authsource come from the database,
    // so a change made there counts at this sign-in.
    ScopedSolverList rows;
    int read = ReadAgentRow(controller->store, sid, &rows);
    if (read < 0) {
        char line[160];
        snprintf(line, sizeof line,
                 "AUDIT sign-in: agent %llu could not be checked against the database - sign-in refused",
                 (unsigned long long)sid);
        WriteLogSinkLine(line);
        if (code) *code = HV_SIGNIN_DB_UNAVAILABLE;
        return 0;
    }
    // No row means the agent is gone from the database though still cached; he is refused like one
    // with a wrong password.
    SolverRowNode* row = read == 1 ? rows.list.first : nullptr;
    bool accepted = false;
    if (row && row->isnotactive == 0) {
        if (row->authsource == 1)
            accepted = CheckDirectoryPassword(controller->store, login, password) == 0;
        else
            accepted = CheckStoredPassword(row->password.CStr(), password);
    }
    if (!accepted) {
        WriteSignInFailureLine("failed sign-in attempt", login.substr(0, 319).c_str(), "", login.c_str(),
                               SignInSecondsNow());
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(controller->lock);
        // Looked up anew because the lock was free during the checks; the agent may have left the
        // list, and then only his standing is recorded.
        SolverRow* cached = FindCachedAgent(controller->store, sid);
        if (cached) {
            cached->sflags = row->sflags;
            cached->authsource = row->authsource;
            cached->isnotactive = row->isnotactive;
            // The control panel may have set another password since the list
            // was loaded: a password change checks against this copy.
            cached->password.Assign(row->password.CStr(), (int32_t)strlen(row->password.CStr()));
        }
        NoteAgentStandingLocked(controller, sid, true, PasswordStamp(row->password.CStr()));
    }
    WriteAuditLine("agent sign-in", login.c_str(), "");
    // Held until the return, because session points into the session store and is still being
    // filled and copied.
    std::lock_guard<std::mutex> hold(controller->lock);
    // Sessions nobody presents again would otherwise stay until the service stops.
    controller->sessions.Sweep();
    char id[41];
    if (!controller->sessions.Create(id) || !id[0]) return 0;
    AgentSession* session = static_cast<AgentSession*>(controller->sessions.Find(id));
    if (!session) return 0;
    CopyText(session->sessionId, id);
    CopyText(session->fingerprint, fingerprint);
    session->agentId = sid;
    CopyText(session->firstName, row->firstname.CStr());
    CopyText(session->lastName, row->lastname.CStr());
    CopyText(session->loginName, row->loginemail.CStr());
    // Flag bit 2 asks for a new password. It is ignored for directory agents, whose password
    // SetAgentPassword refuses to change.
    session->mustChangePassword = (row->authsource != 1 && (row->sflags & 2u)) ? 1 : 0;
    session->owner = controller;
    session->startTime = LocalFileTimeNow();
    // The same stamp that was noted as the agent's standing above; both come from the row just
    // read, so they agree.
    session->passwordStamp = PasswordStamp(row->password.CStr());
    *out = *session;
    return 1;
}

// Returns 0 when changed, 1 when the current password is wrong, 2 for a directory agent and 3 for
// bad input or a failed step. The database row is written first; cache, sessions and standing
// follow only when that succeeded.
int SetAgentPassword(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* sessionId,
                     const char* currentPassword, const char* newPassword)
{
    if (!controller || agentId == 0 || !currentPassword || !newPassword || !*newPassword) return 3;
    WipedText stored;
    int32_t authsource = 0;
    {
        std::lock_guard<std::mutex> hold(controller->lock);
        SolverRow* cached = FindCachedAgent(controller->store, agentId);
        if (!cached) return 3;
        authsource = cached->authsource;
        // Copied so that the password check can run after the lock is released.
        stored.text.assign(cached->password.CStr(), strnlen(cached->password.CStr(), 415));
    }
    if (authsource == 1) return 2;
    if (!*currentPassword || !CheckStoredPassword(stored.text.c_str(), currentPassword)) return 1;
    size_t length = strlen(newPassword);
    // The limit counts bytes, not characters: 200 two-byte characters make 400 and pass, 201 make
    // 402 and are refused.
    if (length < 1 || length > 400) return 3;
    char digest[HV_PASSWORD_DIGEST_CHARS + 1];
    if (HashPasswordTo(newPassword, (int)length, digest) != HV_PASSWORD_DIGEST_CHARS) return 3;
    WipedText value;
    value.text = std::string(kPasswordPrefix) + digest;
    // value now holds the digest and wipes itself; this array would otherwise stay on the stack.
    OPENSSL_cleanse(digest, sizeof digest);
    ScopedParamList params;
    if (!ParamListAppendCStr(params.get(), value.text.c_str()) ||
        !ParamListAppendNumber(params.get(), ParamKindUInt64, (int64_t)agentId))
        return 3;
    // The session making the change accepts the new password from the moment
    // it may be in the row, so that its own requests meanwhile are not ended.
    uint64_t stamp = PasswordStamp(value.text.c_str());
    // Searches on each call instead of keeping a pointer, since the session may end between the
    // locked blocks. Call it with the lock held.
    auto changingSession = [&]() -> AgentSession* {
        return sessionId && *sessionId ? static_cast<AgentSession*>(controller->sessions.Find(sessionId)) : nullptr;
    };
    {
        std::lock_guard<std::mutex> hold(controller->lock);
        if (AgentSession* session = changingSession()) session->pendingPasswordStamp = stamp;
    }
    // Password and must-change flag change in one statement, so neither is stored without the
    // other. Flags 6 become 4; the other bits stay.
    static const char kUpdate[] = "UPDATE helvn_s_solver SET password = ?, sflags = sflags & ~2 WHERE sid = ?;";
    CDBU* db = controller->store->GetConnection();
    // A result of 0 or less counts as failure: the pending stamp is withdrawn, and the cache and
    // the other sessions stay as they were.
    if (!db || db->Update(kUpdate, (int32_t)sizeof kUpdate - 1, params.get(), nullptr) <= 0) {
        std::lock_guard<std::mutex> hold(controller->lock);
        if (AgentSession* session = changingSession()) session->pendingPasswordStamp = 0;
        return 3;
    }
    std::lock_guard<std::mutex> hold(controller->lock);
    SolverRow* cached = FindCachedAgent(controller->store, agentId);
    if (cached) {
        // Later changes check the current password against this copy, so it must follow the
        // database.
        cached->password.Assign(value.text.data(), (int32_t)value.text.size());
        cached->sflags &= ~2u;
    }
    // The new stamp replaces the old one before the agent's other sessions are ended, and the
    // pending one is no longer needed.
    if (AgentSession* session = changingSession()) {
        session->mustChangePassword = 0;
        session->passwordStamp = stamp;
        session->pendingPasswordStamp = 0;
    }
    // Every other session of the agent ends now; the one that made the change goes on.
    EndAgentSessionsLocked(controller, agentId, sessionId && *sessionId ? sessionId : nullptr);
    // If the agent has left the cached list meanwhile, he is noted as active, as no flag is at
    // hand.
    NoteAgentStandingLocked(controller, agentId, cached ? cached->isnotactive == 0 : true, stamp);
    return 0;
}
