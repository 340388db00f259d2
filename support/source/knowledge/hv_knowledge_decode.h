// hv_knowledge_decode.h - knowledge file bytes to UTF-8 text: the encoding is
// recognised from a byte order mark or the share of NUL bytes, UTF-8 is checked
// strictly and UTF-16 paired, every invalid byte or lone surrogate becomes
// U+FFFD, and line ends come out as single LFs without any NUL.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct TextBuffer;

// The writing end of a decoder: data has room for every byte it will get
// (three per input byte and a NUL).
struct CodePointSink {
    char* data;
    size_t length;
    int afterCarriageReturn;  // the last code point was a CR (a following LF is dropped)
    int replaced;             // a U+FFFD stands for something that was not valid text
};

// Appends one code point: CR as LF, an LF right after a CR dropped, NUL as U+FFFD
// (counted as replaced), anything else as UTF-8 in one to four bytes.
void AppendCodePointUtf8(CodePointSink* sink, uint32_t codePoint);

// Length of the well-formed UTF-8 sequence at bytes (1 to 4) with *codePoint set,
// or 0 when the first byte does not start a complete well-formed sequence.
size_t DecodeUtf8Sequence(const unsigned char* bytes, size_t available, uint32_t* codePoint);

enum KnowledgeEncoding {
    kKnowledgeUtf8 = 0,
    kKnowledgeUtf16Le = 1,
    kKnowledgeUtf16Be = 2,
    kKnowledgeUtf32Refused = 3,
    kKnowledgeBinaryRefused = 4,
};

// Recognises the encoding; *skip is the byte order mark's length.
int RecognizeKnowledgeEncoding(const unsigned char* bytes, size_t size, size_t* skip);

// Decodes bytes into text (replacing its content, keeping its storage and
// leaving it room for three bytes per input byte). Returns null with *replaced
// set, or the reason with *textClass 3 (refused) or 2 (out of memory).
const char* DecodeKnowledgeText(const unsigned char* bytes, size_t size, TextBuffer* text, int* replaced,
                                int32_t* textClass);
