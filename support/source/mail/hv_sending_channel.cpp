// hv_sending_channel.cpp - department sending channels over the cached lists.
#include "mail/hv_sending_channel.h"

#include <string.h>

#include "core/hv_sealing.h"
#include "db/hv_support_store.h"
#include "mail/hv_mail_ids.h"
#include "mail/hv_mail_sender.h"

namespace {

bool HasText(const TextBuffer& t)
{
    return t.data && t.length > 0;
}

bool HasAtSign(const TextBuffer& t)
{
    return HasText(t) && memchr(t.data, '@', static_cast<size_t>(t.length)) != nullptr;
}

// The output is emptied first, so a missing or empty text leaves it empty instead of holding an
// earlier value. A null out is accepted for callers that don't want the field.
void AssignCut(TextBuffer* out, const TextBuffer& text, int32_t max)
{
    if (!out) return;
    out->Free();
    if (HasText(text)) out->Assign(text.data, Utf8CutLength(text.data, text.length, max));
}

}  // namespace

const ChannelEmailRowNode* FindEmailChannelOfDept(SupportStore* store, uint32_t deptid)
{
    if (!store) return nullptr;
    for (const ChannelEmailRowNode* row = store->channelEmailList.first; row; row = row->next)
        if (row->deptid == deptid) return row;
    return nullptr;
}

// A null row is answered with false, which lets the callers pass the result of
// FindEmailChannelOfDept without a check of their own.
bool IsSendingChannelUsable(const ChannelEmailRowNode* row)
{
    return row && row->issend != 0 && HasText(row->sendaddr) && (HasText(row->sendemail) || HasAtSign(row->senduser));
}

const ChannelEmailRowNode* SelectSendingChannel(SupportStore* store, uint32_t deptid)
{
    if (!store) return nullptr;
    if (deptid != 0) {
        const ChannelEmailRowNode* row = FindEmailChannelOfDept(store, deptid);
        return IsSendingChannelUsable(row) ? row : nullptr;
    }
    for (const DeptRowNode* dept = store->deptList.first; dept; dept = dept->next) {
        if (dept->isnotactive != 0) continue;
        const ChannelEmailRowNode* row = FindEmailChannelOfDept(store, dept->deptid);
        if (IsSendingChannelUsable(row)) return row;
        break;  // only the first active department is tried
    }
    // Reached when no department is active or the first active one has no usable channel. The list
    // is taken in its cached order, whatever department a channel belongs to.
    for (const ChannelEmailRowNode* row = store->channelEmailList.first; row; row = row->next)
        if (IsSendingChannelUsable(row)) return row;
    return nullptr;
}

int DeptOutgoingMailState(SupportStore* store, uint32_t deptid)
{
    if (SelectSendingChannel(store, deptid)) return 1;
    if (deptid == 0) return 0;
    const ChannelEmailRowNode* row = FindEmailChannelOfDept(store, deptid);
    if (!row || !HasText(row->sendaddr)) return 0;
    // No usable channel was found above, yet this row has a server. With issend on, the missing
    // sender address is the only reason left, hence -1.
    return row->issend != 0 ? -1 : -2;
}

int SetUpSenderFromChannel(MailSender* sender, const ChannelEmailRowNode* row, int timeLimitSeconds,
                           TextBuffer* fromAddress, TextBuffer* fromName)
{
    // Both outputs are emptied before the arguments are checked, so a return of 1 never leaves an
    // old sender name or address behind.
    if (fromAddress) fromAddress->Free();
    if (fromName) fromName->Free();
    if (!sender || !row) return 1;
    sender->SetHost(row->sendaddr.CStr());
    // A port of 0 or less is not passed on, and the sender keeps the port it already has.
    if (row->sendport > 0) sender->SetPort(row->sendport);
    if (HasText(row->senduser)) sender->SetUser(row->senduser.CStr());
    if (HasText(row->sendpass)) {
        // The password is opened in a private copy because OpenSealedSecret works in place; the
        // cached row must stay sealed for the next use.
        TextBuffer opened = {};
        opened.Assign(row->sendpass.data, row->sendpass.length);
        int rc = opened.Failed() ? 1 : OpenSealedSecret(&opened);
        if (rc == 0) sender->SetPassword(opened.CStr());
        // The wipe comes before the test of rc so that it runs on both paths. When this returns 1
        // the sender already has its host and perhaps port and user, but no password from this
        // row, so the caller must not send with it.
        WipeSecretText(&opened);
        if (rc != 0) return 1;
    }
    sender->SetSecurity(row->sendmethod);
    sender->SetPlainLogin();
    sender->SetTimeLimit(timeLimitSeconds);
    if (HasText(row->sendemail))
        AssignCut(fromAddress, row->sendemail, HV_SENDER_ADDRESS_MAX);
    else if (HasAtSign(row->senduser))
        AssignCut(fromAddress, row->senduser, HV_SENDER_ADDRESS_MAX);
    AssignCut(fromName, row->sendname, HV_SENDER_NAME_MAX);
    return 0;
}
