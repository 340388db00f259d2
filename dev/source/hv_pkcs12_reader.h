/*
 * hv_pkcs12_reader.h - PKCS#12/PFX containers: the MAC check with every form of
 * the pass phrase, the (encrypted) safe contents and their bags.
 */
#pragma once

#include <openssl/pkcs12.h>

#include "dev/source/hv_cert_objects.h"
#include "dev/source/hv_passphrase.h"

/* Reads every certificate and key of the container into the context. */
void ReadPkcs12(ConversionContext* context, PKCS12* pkcs12);
/* 1 read; 0 the contents could not be unpacked; -1 no candidate opened an
   encrypted part; -2 an encryption method this server cannot undo. */
int UnpackPkcs12SafeContents(ConversionContext* context, PKCS12* pkcs12, const PassphraseCandidate* candidates,
                             int count);
/* Same results as UnpackPkcs12SafeContents, for one list of bags. */
int ReadPkcs12Bags(ConversionContext* context, const STACK_OF(PKCS12_SAFEBAG) * bags,
                   const PassphraseCandidate* candidates, int count, int depth);
/* The MAC check with UTF-16 bytes used as they are; 1 when it verifies. */
int Pkcs12VerifyMacUtf16(PKCS12* pkcs12, const PassphraseCandidate* candidate);
