// hv_smtp_migration.cpp - the one-time move of the legacy system-wide outgoing
// mail settings ([mailsend] of helvnd.cnf) into the e-mail channel of the
// default department, at service start on the main store.
//
// Older installations sent all mail through one SMTP server; now each
// department's channel carries its own.  The move fills the default
// department's channel only while that channel has no sending settings, under
// the configuration-edit lock (so it cannot overlap an edit in the control
// panel) and with an update guarded on the row still being empty (so settings
// written meanwhile win).  The password is stored sealed, as the control panel
// stores it.  The [mailsend] section itself is left as it is; once the channel
// holds settings, later starts find nothing to do.
#include "mail/hv_smtp_migration.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_named_objects.h"

namespace {

const char kReadFailedLine[] =
    "AUDIT department mail: the outgoing-mail upgrade could not read the database - outgoing mail is off until the "
    "next start";

const char kUpdateSql[] =
    "UPDATE helvn_s_channel_email SET issend = ?, sendmethod = ?, sendemail = ?, sendname = ?, sendaddr = ?, "
    "sendport = ?, senduser = ?, sendpass = ? WHERE emailchid = ? AND sendaddr = '' AND issend = 0;";

struct NewChannelSettings {
    int32_t issend;
    int32_t sendmethod;
    const TextBuffer* sendemail;  // the user name, or none
    const TextBuffer* sendaddr;
    int64_t sendport;
    const TextBuffer* senduser;
    TextBuffer sendpass;  // sealed
};

void Audit(const char* line)
{
    WriteLogSinkLine(line);
}

void AuditChannel(const char* format, uint32_t deptid, uint32_t channelId)
{
    char line[400];
    snprintf(line, sizeof line, format, deptid, channelId);
    Audit(line);
}

bool IsEmpty(const TextBuffer& text)
{
    return !text.data || text.length <= 0;
}

bool HasAtSign(const TextBuffer& text)
{
    return !IsEmpty(text) && memchr(text.data, '@', static_cast<size_t>(text.length)) != nullptr;
}

// The departments in display order; -1 when they cannot be read.
int ReadDepartments(CDBU* connection, DeptRowList* rows)
{
    TextBuffer sql = {};
    BuildRowSelectSql(TableDescOf<DeptRow>(), &sql);
    sql.AppendCStr(" ORDER BY displayorder ASC;");
    ScopedParamList params;
    int rc = SelectRowsWithRetry<DeptRow>(connection, &sql, params.get(), rows);
    sql.Release();
    return rc < 0 ? -1 : 0;
}

// The department's channel rows, lowest id first; -1 when they cannot be read.
int ReadChannels(CDBU* connection, uint32_t deptid, ChannelEmailRowList* rows)
{
    FreeChannelEmailRowList(rows);
    TextBuffer sql = {};
    BuildRowSelectSql(TableDescOf<ChannelEmailRow>(), &sql);
    sql.AppendCStr(" WHERE deptid = ? ORDER BY emailchid ASC;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt32, deptid)) sql.FailAndFree();
    int rc = SelectRowsWithRetry<ChannelEmailRow>(connection, &sql, params.get(), rows);
    sql.Release();
    return rc < 0 ? -1 : 0;
}

// 1 a row was changed, 0 none matched (the row is no longer empty or gone), -1 failed.
int UpdateChannel(CDBU* connection, uint32_t channelId, const NewChannelSettings& s)
{
    ScopedParamList params;
    ParamList* p = params.get();
    TextBuffer empty = {};
    bool ok = ParamListAppendNumber(p, ParamKindInt32, s.issend) &&
              ParamListAppendNumber(p, ParamKindInt32, s.sendmethod) &&
              ParamListAppendText(p, s.sendemail ? s.sendemail : &empty) && ParamListAppendText(p, &empty) &&
              ParamListAppendText(p, s.sendaddr) && ParamListAppendNumber(p, ParamKindInt64, s.sendport) &&
              ParamListAppendText(p, s.senduser) && ParamListAppendText(p, &s.sendpass) &&
              ParamListAppendNumber(p, ParamKindUInt32, channelId);
    if (!ok) return -1;
    int rc = UpdateWithRetryCString(connection, kUpdateSql, p, 0, nullptr, nullptr);
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
}

bool SameText(const TextBuffer& a, const TextBuffer& b)
{
    int32_t la = IsEmpty(a) ? 0 : a.length, lb = IsEmpty(b) ? 0 : b.length;
    return la == lb && (la == 0 || memcmp(a.data, b.data, static_cast<size_t>(la)) == 0);
}

}  // namespace

int MigrateSmtpSettingsToDefaultDept(SupportStore* store, ServiceConfig* config)
{
    if (!config || IsEmpty(config->mailsendaddr)) return 0;
    CDBU* connection = store ? store->connection : nullptr;

    DeptRowList depts;
    if (!connection || ReadDepartments(connection, &depts) < 0) {
        FreeDeptRowList(&depts);
        Audit(kReadFailedLine);
        return -1;
    }
    uint32_t deptid = 0;
    bool found = false;
    for (DeptRowNode* d = depts.first; d; d = d->next) {
        if (d->isnotactive == 0) {
            deptid = d->deptid;
            found = true;
            break;
        }
    }
    FreeDeptRowList(&depts);
    if (!found) return 0;

    ChannelEmailRowList channels;
    if (ReadChannels(connection, deptid, &channels) < 0) {
        Audit(kReadFailedLine);
        return -1;
    }
    if (!channels.first) {
        FreeChannelEmailRowList(&channels);
        return 0;
    }
    const uint32_t channelId = channels.first->emailchid;
    const bool configured = !IsEmpty(channels.first->sendaddr) || channels.first->issend != 0;
    FreeChannelEmailRowList(&channels);
    if (configured) return 0;  // the department's own settings win

    // A password that did not open is not moved as an empty one: the channel
    // would send without it and the next start would find nothing to repair.
    if (config->mailsendpassUnreadable) {
        Audit("AUDIT system-wide SMTP settings were not migrated to the default department: the stored SMTP "
              "password could not be opened; the next start tries again");
        return -1;
    }

    NewChannelSettings s = {};
    s.sendmethod = config->mailsendprot == 0 ? 0 : config->mailsendprot == 2 ? 1 : 2;
    s.sendaddr = &config->mailsendaddr;
    s.sendport = config->mailsendport;
    s.senduser = &config->mailsenduser;
    s.sendemail = HasAtSign(config->mailsenduser) ? &config->mailsenduser : nullptr;
    s.issend = s.sendemail ? 1 : 0;
    if (!IsEmpty(config->mailsendpass)) {
        s.sendpass.Assign(config->mailsendpass.data, config->mailsendpass.length);
        // Never store the password in the clear: without a seal there is no move.
        if (s.sendpass.Failed() || SealSecret(&s.sendpass) != 0) {
            WipeSecretText(&s.sendpass);
            Audit("AUDIT system-wide SMTP settings could not be migrated to the default department (the password "
                  "could not be sealed); will retry on the next start");
            return -1;
        }
    }

    ConfigEditLock* lock = TryLockConfigEdit();
    if (!lock) {
        WipeSecretText(&s.sendpass);
        Audit("AUDIT system-wide SMTP settings migration to the default department deferred: settings are being "
              "edited (runs on the next start)");
        return -1;
    }
    int updated = UpdateChannel(connection, channelId, s);
    UnlockConfigEdit(lock);
    WipeSecretText(&s.sendpass);

    const char* successLine =
        s.issend ? "AUDIT system-wide SMTP settings migrated to the default department (deptid %u, email channel %u); "
                   "outgoing mail is now configured per department"
                 : "AUDIT system-wide SMTP settings migrated to the default department (deptid %u, email channel %u) "
                   "with sending OFF: no sender email address could be derived from the old settings - set "
                   "Sender/Reply Email on the department's Email Send tab and enable sending";
    if (updated == 1) {
        AuditChannel(successLine, deptid, channelId);
        return 1;
    }

    // Nothing changed, or the write failed: the row as it is now tells which.
    if (ReadChannels(connection, deptid, &channels) < 0) {
        AuditChannel("AUDIT system-wide SMTP settings migration to the default department (deptid %u, email channel "
                     "%u) could not be confirmed: the database could not be read back after the write; the next "
                     "start checks again",
                     deptid, channelId);
        return -1;
    }
    int result = -1;
    const ChannelEmailRowNode* row = channels.first;
    if (row && row->emailchid == channelId && row->issend == s.issend && row->sendmethod == s.sendmethod &&
        SameText(row->sendaddr, config->mailsendaddr)) {
        AuditChannel(successLine, deptid, channelId);
        result = 1;
    } else if (row && row->emailchid == channelId && (!IsEmpty(row->sendaddr) || row->issend != 0)) {
        AuditChannel("AUDIT system-wide SMTP settings were not migrated to the default department (deptid %u, email "
                     "channel %u): its outgoing-mail settings were set meanwhile and are kept",
                     deptid, channelId);
        result = 0;
    } else if (updated < 0 || (row && row->emailchid == channelId)) {
        Audit("AUDIT system-wide SMTP settings could not be migrated to the default department (database write "
              "failed); will retry on the next start");
    } else {
        AuditChannel("AUDIT system-wide SMTP settings were not migrated to the default department (deptid %u, email "
                     "channel %u): its email channel row was removed or replaced meanwhile; the next start checks "
                     "again",
                     deptid, channelId);
    }
    FreeChannelEmailRowList(&channels);
    return result;
}
