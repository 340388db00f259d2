// hv_knowledge_cache.cpp - writing and reading back the extracted-text cache.
#include "search/hv_knowledge_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "core/hv_data_folder.h"
#include "platform/hv_files.h"
#include "search/hv_atomic_write.h"

namespace {

// lstat does not follow links, so a symbolic link to a folder is not accepted as one.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DataFolderItemPath(const char* name)
{
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    if (!data[0]) return name;
    return std::string(data) + "/" + name;
}

std::string ExtractedTextFolderPath(const char* indexFolder)
{
    return std::string(indexFolder ? indexFolder : "") + "/" + HV_EXTRACTED_TEXT_FOLDER;
}

std::string ExtractedTextFilePath(const char* indexFolder, const char* nameKey)
{
    return ExtractedTextFolderPath(indexFolder) + "/" + (nameKey ? nameKey : "") + ".txt";
}

// Offsets and lengths count bytes, title and line feed included. Sections "Setup"/"Run it" and
// ""/"x" give passages at 0 with length 12 and at 12 with length 2.
bool BuildExtractedText(const std::vector<KnowledgeSectionText>& sections, std::string* text,
                        std::vector<KnowledgePassageRef>* passages)
{
    text->clear();
    passages->clear();
    try {
        for (const KnowledgeSectionText& s : sections) {
            KnowledgePassageRef ref;
            ref.offset = text->size();
            // ReadKnowledgePassage splits at the first line feed, so none may remain in a title;
            // line feeds in the body do no harm. Each replaced byte becomes one blank.
            for (char c : s.title) text->push_back(c == '\r' || c == '\n' ? ' ' : c);
            text->push_back('\n');
            text->append(s.body);
            ref.length = text->size() - ref.offset;
            KnowledgeTextChecksum(text->data() + ref.offset, (size_t)ref.length, ref.checksum);
            passages->push_back(ref);
        }
    } catch (const std::bad_alloc&) {
        // Both results are emptied together, so the caller never gets references into a text that
        // was cut off.
        text->clear();
        passages->clear();
        return false;
    }
    return true;
}

bool WriteExtractedText(const char* indexFolder, const char* nameKey, const std::string& text, std::string* errorText)
{
    std::string path = ExtractedTextFilePath(indexFolder, nameKey);
    if (text.empty()) {
        // What counts is that no file is left: one already missing is a success, and after another
        // error lstat decides whether something is still there.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                if (errorText) *errorText = std::string("the cache file could not be removed: ") + strerror(errno);
                return false;
            }
        }
        return true;
    }
    std::string folder = ExtractedTextFolderPath(indexFolder);
    if (!IsFolder(folder)) {
        CreateFolderPath(folder.c_str(), 0750);
        // The result of the creation is not used; this second look decides.
        if (!IsFolder(folder)) {
            if (errorText) *errorText = "the hvaktext folder could not be created";
            return false;
        }
    }
    std::string error;
    // The size is tested before the cast to 32 bits, which would otherwise cut it. A text that is
    // too long leaves error empty and is reported as "unknown error".
    if (text.size() > UINT32_MAX || Path::writeAtomically(path, text.data(), (uint32_t)text.size(), &error) != 0) {
        if (errorText) *errorText = error.empty() ? "unknown error" : error;
        return false;
    }
    return true;
}

bool ReadKnowledgePassage(const char* indexFolder, const char* nameKey, uint64_t offset, uint64_t length,
                          const char* checksum, std::string* title, std::string* body)
{
    title->clear();
    body->clear();
    // The key is checked before it becomes part of a path, and the length before it sizes a
    // buffer. Length 0 is refused because even an empty section has its line feed.
    if (!nameKey || !checksum || !IsKnowledgeKeyText(nameKey, strlen(nameKey)) ||
        !IsKnowledgeKeyText(checksum, strlen(checksum)) || length < 1 || length > HV_PASSAGE_LENGTH_MAX ||
        offset > (uint64_t)INT64_MAX)
        return false;
    std::string path = ExtractedTextFilePath(indexFolder, nameKey);
    // O_NOFOLLOW refuses a link as the last path part, and O_NONBLOCK keeps the open from waiting
    // on a pipe, which the regular-file test then rejects.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::string bytes;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        bytes.resize((size_t)length);
        size_t got = 0;
        // pread may deliver less than asked, so reading goes on until the passage is complete. The
        // end of the file comes early when the cache was rewritten shorter; the passage is then
        // dropped.
        while (got < length) {
            ssize_t r = pread(fd, &bytes[got], (size_t)length - got, (off_t)(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += (size_t)r;
        }
        ok = got == length;
    }
    close(fd);
    if (!ok) return false;
    char sum[HV_KNOWLEDGE_KEY_SIZE];
    KnowledgeTextChecksum(bytes.data(), bytes.size(), sum);
    // The sum covers title, line feed and body, the same bytes the writer summed. Title and body
    // are filled only after it matches, so they stay empty on every false.
    if (strcmp(sum, checksum) != 0) return false;
    size_t lf = bytes.find('\n');
    if (lf == std::string::npos) return false;
    title->assign(bytes, 0, lf);
    body->assign(bytes, lf + 1, std::string::npos);
    return true;
}
