// crashrpt/source/ - the crash kit: the in-process handler, the crash path, the description and the
// report queue.
//
// hv_crash_description.cpp - writing the crash description that the sender
// reads: the 212-byte header and the text records appended after it.
//
// The description is written in full at install and after every handled
// report, so that at a crash only a few header fields remain to be filled.
#include <string.h>
#include <unistd.h>

#include "crashrpt/include/hv_crash_handler.h"

CrashShareHeader* CCrashHandler::WriteDescription(SharedSection* section, int temporary)
{
    std::string name = temporary ? crashId + "-tmp" : crashId;
    if (!section->IsOpen() && section->Create(name, HV_CRASH_SECTION_SIZE) != 0) {
        SetCrashErrorMessage("Couldn't initialize shared memory.");
        return nullptr;
    }
    CrashShareHeader* header = (CrashShareHeader*)section->MapView(0, HV_CRASH_HEADER_SIZE);
    if (!header) {
        SetCrashErrorMessage("Couldn't create shared memory view.");
        return nullptr;
    }
    memset(header, 0, HV_CRASH_HEADER_SIZE);
    memcpy(header->magic, "CRD", 3);
    header->headerSize = HV_CRASH_HEADER_SIZE;
    header->usedSize = HV_CRASH_HEADER_SIZE;
    header->version = HV_CRASHRPT_VERSION;
    header->installFlags = installFlags;
    header->dumpOptions = dumpOptions;
    header->mailPort = mailPort;
    header->mailProxyPort = mailProxyPort;
    for (int i = 0; i < 3; ++i) header->priorities[i] = priorities[i];
    header->processId = (uint32_t)getpid();
    header->crashed = 0;

    appendTarget = section;
    appendHeader = header;
    header->appNameOffset = AppendText(appName);
    header->appVersionOffset = AppendText(appVersion);
    header->crashIdOffset = AppendText(crashId);
    header->imagePathOffset = AppendText(imagePath);
    header->settingsPathOffset = AppendText(settingsPath);
    header->debugHelpPathOffset = AppendText(debugHelpPath);
    header->restartCmdOffset = AppendText(restartCmd);
    header->infoAddressOffset = AppendText(infoAddress);
    header->reportFolderOffset = AppendText(reportFolder);
    header->senderIconOffset = AppendText(senderIcon);
    header->endpointUrlOffset = AppendText(endpointUrl);
    header->mailToOffset = AppendText(mailTo);
    header->mailSubjectOffset = AppendText(mailSubject);
    header->mailBodyOffset = AppendText(mailBody);
    header->mailProxyOffset = AppendText(mailProxy);
    header->mailLoginOffset = AppendText(mailLogin);
    header->mailPasswordOffset = AppendText(mailPassword);
    return header;
}

uint32_t CCrashHandler::AppendText(const std::string& text)
{
    if (!appendTarget || !appendHeader) return 0;
    std::u16string chars = CrashUtf8ToUtf16(text);
    // The record's size field is 16 bits: a longer text is cut to what fits.
    size_t maxChars = (0xFFFFu - HV_CRASH_TEXT_RECORD_HEAD) / 2u;
    if (chars.size() > maxChars) chars.resize(maxChars);
    uint32_t offset = appendHeader->usedSize;
    uint32_t size = (uint32_t)(HV_CRASH_TEXT_RECORD_HEAD + chars.size() * 2u);
    if ((uint64_t)offset + size > appendTarget->Size()) return 0;  // beyond the section: no record
    uint8_t* record = (uint8_t*)appendTarget->MapView(offset, size);
    if (!record) return 0;  // no view: the field stays 0 and readers treat it as absent
    memcpy(record, "STR", 3);
    record[3] = 0;
    uint16_t size16 = (uint16_t)size;
    memcpy(record + 4, &size16, 2);
    if (!chars.empty()) memcpy(record + 6, chars.data(), chars.size() * 2u);
    appendHeader->usedSize = offset + size;
    appendTarget->UnmapView(record);
    return offset;
}
