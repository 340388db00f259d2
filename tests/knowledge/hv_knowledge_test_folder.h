// hv_knowledge_test_folder.h - a temporary knowledge folder held the way the
// service holds it, with helpers that put real files, links, FIFOs and sockets in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "core/hv_knowledge_folder.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace hvtest {

// Gives the knowledge tests a real folder on disk together with an open handle to it, so the code
// under test gets both the handle and the path text. The constructor opens the folder and the
// destructor closes it. The helpers take names relative to that folder and create entries by full
// path, so a parent subfolder has to be made first.
class KnowledgeTestFolder {
public:
    KnowledgeTestFolder()
    {
        path_ = temp_.Path() + "/aiknowledge";
        EXPECT_EQ(0u, OpenFolderNoReparse(path_.c_str(), &held_));
    }
    ~KnowledgeTestFolder()
    {
        if (held_.handle >= 0) close(held_.handle);
    }
    const HeldFolder* Held() const { return &held_; }
    const char* Path() const { return path_.c_str(); }
    std::string Outside() const { return temp_.Path(); }
    std::string At(const std::string& relative) const { return path_ + "/" + relative; }

    // A failed ASSERT returns from this helper only; the calling test carries on.
    void Write(const std::string& relative, const std::string& bytes) const
    {
        int fd = open(At(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << relative;
        ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
        close(fd);
    }
    // A sparse file of the given size.
    void Sized(const std::string& relative, off_t size) const
    {
        int fd = open(At(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, size));
        close(fd);
    }
    void Folder(const std::string& relative) const { ASSERT_EQ(0, mkdir(At(relative).c_str(), 0755)); }
    void Link(const std::string& relative, const std::string& target) const
    {
        ASSERT_EQ(0, symlink(target.c_str(), At(relative).c_str()));
    }
    void Fifo(const std::string& relative) const { ASSERT_EQ(0, mkfifo(At(relative).c_str(), 0644)); }
    void Socket(const std::string& relative) const
    {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = At(relative);
        // Strictly less, because the copy below takes size() + 1 bytes to include the closing
        // zero.
        ASSERT_LT(p.size(), sizeof a.sun_path);
        memcpy(a.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(0, bind(s, (sockaddr*)&a, sizeof a));
        // The entry that bind made stays in the folder after the descriptor is closed.
        close(s);
    }
    void Remove(const std::string& relative) const { RemoveTree(At(relative)); }

private:
    // Declared first, so it is destroyed last, after the destructor body has closed the handle.
    DbuTestFolder temp_;
    std::string path_;
    // A handle of -1 means nothing is open, and the destructor then skips the close.
    HeldFolder held_{-1, {0}, 0, 0, 0};
};

}  // namespace hvtest
