// hv_key_crash_program.cpp - a small program the key-dump test runs: it sets
// up the key heap as helvnd does (unless told "noheap"), installs the real
// crash handler, reads a private key from a PEM file, signs with it as a TLS
// handshake would, and crashes.
//
//   <key.pem> <report folder> <sender folder> heap|noheap
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <string.h>

#include "core/hv_key_heap.h"
#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/include/hv_crash_reporting.h"

namespace {
// Not null, so that the undefined-behaviour checks let the fault happen.
int* volatile g_unmapped = (int*)16;

bool SignOnce(EVP_PKEY* key)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char signature[1024];
    size_t length = sizeof signature;
    const unsigned char message[] = "client hello";
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, signature, &length, message, sizeof message) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    if (strcmp(argv[4], "heap") == 0 && InitKeyHeap() != 0) return 3;
    CrashInstallInfo info;
    memset(&info, 0, sizeof info);
    info.recordSize = sizeof info;
    info.appName = "keytest";
    info.appVersion = "1.0";
    info.flags = ChooseCrashInstallFlags(HV_CRASH_MODE_COMMAND, nullptr, nullptr);
    info.reportFolder = argv[2];
    info.senderFolder = argv[3];
    if (CrashHandlerInstall(&info) != 0) return 4;
    CrashHandlerArmThread();
    FILE* in = fopen(argv[1], "r");
    if (!in) return 5;
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    fclose(in);
    if (!key || !SignOnce(key)) return 6;
    printf("key read and used\n");
    fflush(stdout);
    *g_unmapped = 1;
    EVP_PKEY_free(key);
    return 7;
}
