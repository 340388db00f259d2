// hv_fetched_message.h - FetchedMessage, one message downloaded by a mailbox
// session: its raw bytes as the server sent them, and the parse the message
// accessors read. Sessions keep their fetched messages in a FetchedMessageList
// in download order and free them on release.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"

struct FetchedMessageParse;  // the parsed form, owned by the message

struct FetchedMessage {
    TextBuffer raw;                        // the whole message, CRLF line ends as sent
    FetchedMessageParse* parse = nullptr;  // made by ParseFetchedMessage
    int collected = 0;                     // attachment list made
    FetchedMessage* prev = nullptr;
    FetchedMessage* next = nullptr;
};

struct FetchedMessageList {
    FetchedMessage* first = nullptr;
    FetchedMessage* last = nullptr;
    int32_t count = 0;

    void Append(FetchedMessage* message);
    // Unlinks the message (it stays allocated).
    void Remove(FetchedMessage* message);
    // Frees every message.
    void Clear();
};

// Parses msg->raw into msg->parse (MIME tree, RFC 2047/2231 names). 0 parsed, 1
// failed (the session then reports the download as failed).
int ParseFetchedMessage(FetchedMessage* msg);

// Frees the parse (the parser's own release) and the bytes, then the message.
void FreeFetchedMessage(FetchedMessage* msg);
// Frees msg->parse with everything the parser made.
void FreeFetchedMessageParse(FetchedMessageParse* parse);
