/*
 * hv_request_arrival.cpp - the request head and ClientHello completeness rules
 * of the connection gate (see hv_request_arrival.h).
 */
#include "web/hv_request_arrival.h"

#include <stdint.h>
#include <string.h>

namespace {

/* A head ends at the first empty line; the web server takes a bare line feed
   as a line end too. */
int CheckHead(const unsigned char* bytes, size_t length)
{
    for (size_t i = 0; i + 1 < length; ++i) {
        if (bytes[i] != '\n') continue;
        if (bytes[i + 1] == '\n') return HV_ARRIVAL_COMPLETE;
        if (bytes[i + 1] == '\r' && i + 2 < length && bytes[i + 2] == '\n') return HV_ARRIVAL_COMPLETE;
    }
    return length >= HV_ARRIVAL_PEEK_BYTES ? HV_ARRIVAL_FOREIGN : HV_ARRIVAL_INCOMPLETE;
}

/* TLS records of type handshake (22) carry the ClientHello (handshake type 1)
   with its 3-byte length; it may span several records, and counts once every
   record that carries a part of it is whole. */
int CheckClientHello(const unsigned char* bytes, size_t length)
{
    constexpr size_t kRecordHead = 5, kMaxRecord = 16384 + 2048;
    size_t at = 0, gathered = 0, needed = 0;
    unsigned char message[4];
    size_t messageBytes = 0;
    for (;;) {
        if (at >= length) return HV_ARRIVAL_INCOMPLETE;
        if (bytes[at] != 22) return HV_ARRIVAL_FOREIGN;
        if (length - at < kRecordHead) return HV_ARRIVAL_INCOMPLETE;
        if (bytes[at + 1] != 3) return HV_ARRIVAL_FOREIGN;
        size_t record = ((size_t)bytes[at + 3] << 8) | bytes[at + 4];
        if (record == 0 || record > kMaxRecord) return HV_ARRIVAL_FOREIGN;
        size_t payload = at + kRecordHead, available = length - payload;
        size_t take = available < record ? available : record;
        for (size_t i = 0; i < take && messageBytes < 4; ++i) message[messageBytes++] = bytes[payload + i];
        if (needed == 0 && messageBytes == 4) {
            if (message[0] != 1) return HV_ARRIVAL_FOREIGN;
            needed = 4 + (((size_t)message[1] << 16) | ((size_t)message[2] << 8) | message[3]);
            if (needed > HV_ARRIVAL_PEEK_BYTES) return HV_ARRIVAL_FOREIGN;
        }
        if (available < record) return length >= HV_ARRIVAL_PEEK_BYTES ? HV_ARRIVAL_FOREIGN : HV_ARRIVAL_INCOMPLETE;
        gathered += record;
        if (needed != 0 && gathered >= needed) return HV_ARRIVAL_COMPLETE;
        at = payload + record;
    }
}

}  // namespace

int CheckRequestArrival(const unsigned char* bytes, size_t length, int tls)
{
    if (!bytes || length == 0) return HV_ARRIVAL_INCOMPLETE;
    return tls ? CheckClientHello(bytes, length) : CheckHead(bytes, length);
}
