// hv_wer_helper.cpp - the error-reporting helper's context block and its
// (here unavailable) registration with the system.
#include "crashrpt/include/hv_wer_helper.h"

#include <string.h>

#include "crashrpt/include/hv_crash_handler.h"

void WerHelperDllName(std::string* path)
{
    *path += "werbridge";
}

void CopyToWerField(char16_t* field, int units, const std::string& text)
{
    std::u16string chars = CrashUtf8ToUtf16(text);
    if ((int)chars.size() > units - 1) chars.resize((size_t)(units - 1));
    memset(field, 0, sizeof(char16_t) * (size_t)units);
    if (!chars.empty()) memcpy(field, chars.data(), chars.size() * sizeof(char16_t));
}

void FillWerHelperBlock(CCrashHandler* handler)
{
    size_t slash = handler->senderPath.rfind('/');
    std::string path = slash == std::string::npos ? std::string() : handler->senderPath.substr(0, slash + 1);
    WerHelperDllName(&path);
    if (path.size() > 259) path.resize(259);
    handler->werHelperPath = path;
    WerHelperBlock* block = &handler->werBlock;
    block->magic = HV_WER_BLOCK_MAGIC;
    block->blockVersion = HV_WER_BLOCK_VERSION;
    block->crashRptVersion = HV_CRASHRPT_VERSION;
    block->reserved = 0;
    CopyToWerField(block->senderPath, HV_WER_PATH_UNITS, handler->senderPath);
    CopyToWerField(block->sectionName, HV_WER_NAME_UNITS, handler->crashId);
}

// Whether the system can load an error-reporting helper for crashes that
// bypass in-process handling.  Linux has no such facility.
static bool SystemOffersWerHelper(void)
{
    return false;
}

void RegisterWerHelper(CCrashHandler* handler)
{
    if (!SystemOffersWerHelper()) return;
    FillWerHelperBlock(handler);
}

void UnregisterWerHelper(CCrashHandler* handler)
{
    if (!handler->werRegistered) return;
    handler->werRegistered = 0;
}
