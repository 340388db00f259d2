// hv_stdout_capture.h - catches what the process writes to standard output
// (descriptor 1) in a file of its own for the object's lifetime, so a test can
// read the lines a worker printed. Header-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hvtest {

class StdoutCapture {
public:
    StdoutCapture()
    {
        char path[] = "/tmp/hv_stdout_XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ < 0) return;
        unlink(path);
        fcntl(fd_, F_SETFL, O_APPEND);
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        if (fd_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        // The test's own failure lines went to the capture too: give them
        // back, with what was captured around them.
        if (::testing::Test::HasFailure()) {
            std::string text = Text();
            fprintf(stdout, "--- output captured by the test ---\n%s--- end of captured output ---\n", text.c_str());
            fflush(stdout);
        }
        close(fd_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() const
    {
        fflush(stdout);
        std::string text;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while (fd_ >= 0 && (n = pread(fd_, buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, (size_t)n);
            at += n;
        }
        return text;
    }
    // The lines (without their line feeds) that contain the text.
    std::vector<std::string> LinesWith(const std::string& part) const
    {
        std::vector<std::string> lines;
        std::string text = Text();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (line.find(part) != std::string::npos) lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace hvtest
