// hv_fetched_message.cpp - the fetched-message list; the parse itself is
// hv_mime_parse.cpp.
#include "mail/hv_fetched_message.h"

// Keeps downloaded messages in a doubly linked list and frees each with its parse and raw bytes.
// Append overwrites the message's links, so it must not be in a list at that moment. After Remove
// the caller owns the message again, while Clear destroys those still linked.
void FetchedMessageList::Append(FetchedMessage* message)
{
    if (!message) return;
    message->next = nullptr;
    message->prev = last;
    if (last)
        last->next = message;
    else
        first = message;
    last = message;
    count++;
}

void FetchedMessageList::Remove(FetchedMessage* message)
{
    if (!message) return;
    // Without a predecessor a message must be the head, or it isn't linked here and the count
    // stays untouched. One with a predecessor is taken to belong to this list.
    if (message->prev)
        message->prev->next = message->next;
    else if (first == message)
        first = message->next;
    else
        return;  // not in this list
    if (message->next)
        message->next->prev = message->prev;
    else
        last = message->prev;
    message->prev = message->next = nullptr;
    count--;
}

void FetchedMessageList::Clear()
{
    FetchedMessage* m = first;
    while (m) {
        // Read before the free, which destroys the link.
        FetchedMessage* next = m->next;
        FreeFetchedMessage(m);
        m = next;
    }
    first = last = nullptr;
    count = 0;
}

void FreeFetchedMessage(FetchedMessage* msg)
{
    if (!msg) return;
    FreeFetchedMessageParse(msg->parse);
    msg->parse = nullptr;
    msg->raw.Release();
    delete msg;
}
