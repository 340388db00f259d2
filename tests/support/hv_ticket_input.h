// hv_ticket_input.h - a ticket request a test or benchmark fills field by
// field (owned texts, custom fields, files, outcome) before the store's
// CreateTicket: a requester Ann Lee's "Printer" ticket until told otherwise.
#pragma once

#include <stdint.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"

namespace hvtest {

// Holds the texts, lists and result fields that a ticket request points to, so a test can change
// one field and leave the rest at their defaults. Fill it with SetText, AddField and AddFile, or
// by setting request's plain numbers, then pass Get() to the store. The request only borrows these
// members, so the object must outlive its use. Results are read afterwards from firstMid and
// outcome.
struct TicketInput {
    ScopedTextBuffer first{"Ann"}, last{"Lee"}, email{"ann@x.org"}, phone, address, subject{"Printer"},
        plain{"It jams."}, rich, tag;
    QueryCFieldRowList cfields;
    AttachmentPartList parts;
    StoreOutcome outcome = {};
    uint64_t firstMid = 0;
    NewTicketRequest request = {};

    TicketInput()
    {
        request.deptid = 3;
        request.priorityid = 2;
        request.channeltype = 1;
        request.format = 1;
    }
    // The two lists are plain row lists freed by hand, so rows added by AddField and AddFile last
    // until here.
    ~TicketInput()
    {
        FreeQueryCFieldRowList(&cfields);
        FreeAttachmentPartList(&parts);
    }
    void AddField(const char* name, const char* value, int32_t order)
    {
        QueryCFieldRowNode* f = AppendQueryCFieldRow(&cfields);
        AssignCStringToBuffer(&f->name, name);
        AssignCStringToBuffer(&f->value, value);
        f->displayorder = order;
    }
    // The content is passed with its length, so zero bytes inside it are kept, while the name ends
    // at its first zero byte. The size must fit an int32_t.
    void AddFile(const char* name, const std::string& bytes)
    {
        AttachmentPartNode* p = AppendAttachmentPart(&parts);
        AssignCStringToBuffer(&p->filename, name);
        AssignCStringToBuffer(&p->contenttype, "application/octet-stream");
        p->content.Assign(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // The request with every text present.
    const NewTicketRequest* Get()
    {
        // Only pointers are set here, so numbers a test put in request, such as deptid, stay as
        // they are.
        request.firstname = first.get();
        request.lastname = last.get();
        request.loginemail = email.get();
        request.phone = phone.get();
        request.address = address.get();
        request.subject = subject.get();
        request.plaintext = plain.get();
        request.richcontent = rich.get();
        request.outtag = tag.get();
        request.cfields = &cfields;
        request.attachparts = &parts;
        request.outfirstmid = &firstMid;
        request.outcome = &outcome;
        return &request;
    }
};

inline void SetText(ScopedTextBuffer* text, const std::string& value)
{
    text->text.Assign(value.data(), static_cast<int32_t>(value.size()));
}

}  // namespace hvtest
