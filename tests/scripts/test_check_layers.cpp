// scripts/check-layers on small trees of its own: a clean tree passes, a
// wrong-way include fails naming the file, line and include, an include that
// does not name its folder fails, and a cycle between files is reported with
// its path. The real checkout must pass too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/hv_dbu_test_folder.h"

namespace {

// Runs the layer checker as a child process on small source trees written to disk, and compares
// its exit code and printed text with what each tree should give. Each test on a made-up tree
// first writes the clean one, then overwrites or adds files to plant a fault, and only then runs
// the check. The last test points the same runner at the real checkout. An exit code of -1 means
// that the child gave none: the fork or wait failed, or a signal ended it.
struct Result {
    int exitCode = -1;
    std::string output;
};

// Runs python3 scripts/check-layers TREE with its standard output and error in
// one file; no shell.
Result RunCheck(const std::string& tree, const std::string& outputPath)
{
    const std::string script = std::string(HV_SOURCE_DIR) + "/scripts/check-layers";
    Result r;
    pid_t pid = fork();
    if (pid == 0) {
        // The copies that dup2 makes on 1 and 2 lack the close-on-exec flag, so they survive the
        // exec while this descriptor closes.
        int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) _exit(120);
        dup2(fd, 1);
        dup2(fd, 2);
        const char* argv[] = {"python3", script.c_str(), tree.c_str(), nullptr};
        execvp("python3", const_cast<char* const*>(argv));
        // Reached only if the exec failed. _exit skips the test program's exit handlers and
        // buffered output, which belong to the parent; 120 and 121 differ from the 0 and 1 that
        // the tests expect.
        _exit(121);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(outputPath);
    r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

class CheckLayers : public ::testing::Test {
protected:
    std::string Tree() const { return folder.File("tree"); }
    void Write(const std::string& rel, const std::string& text)
    {
        std::string path = Tree() + "/" + rel;
        // The search starts past the slash after the test folder, so the first directory made is
        // the tree itself: for tests/db/test_c.cpp it makes tree, tree/tests and tree/tests/db. A
        // directory that is already there just makes mkdir fail, which is ignored.
        for (size_t at = path.find('/', folder.Path().size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0700);
        // Truncates an existing file, so a later write replaces the clean version; the temporary
        // stream closes at the end of the statement, before a check can run.
        std::ofstream(path) << text;
    }
    // A small clean tree: each layer includes only layers below its own.
    void WriteCleanTree()
    {
        Write("support/source/platform/hv_a.h", "#pragma once\n#include <stdio.h>\n");
        Write("support/source/core/hv_b.h", "#pragma once\n#include \"platform/hv_a.h\"\n");
        Write("support/source/core/hv_b.cpp", "#include \"core/hv_b.h\"\n");
        Write("support/source/db/hv_c.h", "#pragma once\n#include \"core/hv_b.h\"\n");
        // Includes nothing, so a core file that includes it points up without also closing a
        // cycle, as hv_c.h would through hv_b.h.
        Write("support/source/db/hv_g.h", "#pragma once\n");
        Write("support/source/app/hv_d.cpp", "#include \"db/hv_c.h\"\n#include \"crashrpt/include/hv_e.h\"\n");
        Write("crashrpt/include/hv_e.h", "#pragma once\n#include \"core/hv_b.h\"\n");
        Write("tests/db/test_c.cpp", "#include \"app/hv_d.cpp\"\n");
    }
    // The output file lies beside the tree, not in it.
    Result Check() { return RunCheck(Tree(), folder.File("out.txt")); }

    hvtest::DbuTestFolder folder;
};

TEST_F(CheckLayers, CleanTreePasses)
{
    WriteCleanTree();
    Result r = Check();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Standard error is captured too, so a stray warning also fails this.
    EXPECT_EQ(r.output, "");
}

TEST_F(CheckLayers, WrongWayIncludesFailNamingFileLineAndInclude)
{
    struct Case {
        const char* file;
        std::string text;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"support/source/core/hv_b.cpp", "#include \"core/hv_b.h\"\n#include \"db/hv_g.h\"\n",
         "support/source/core/hv_b.cpp:2: include \"db/hv_g.h\" points up from core to db"},
        {"crashrpt/include/hv_e.h", "#pragma once\n#include \"db/hv_g.h\"\n",
         "crashrpt/include/hv_e.h:2: include \"db/hv_g.h\" points up from crashrpt to db"},
        {"support/source/core/hv_b.cpp", "#include \"hv_b.h\"\n",
         "support/source/core/hv_b.cpp:1: include \"hv_b.h\" does not name its folder from the include root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        hvtest::RemoveTree(Tree());
        WriteCleanTree();
        Write(c.file, c.text);
        Result r = Check();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.output.find(c.fault + "\n"), std::string::npos) << r.output;
        // Exactly one fault shows that the rest of the rebuilt tree stayed clean.
        EXPECT_NE(r.output.find("check-layers: 1 fault(s)"), std::string::npos) << r.output;
    }
}

TEST_F(CheckLayers, CycleBetweenFilesIsReportedWithAHeaderAndItsSourceAsOne)
{
    WriteCleanTree();
    // hv_b.cpp -> hv_f.h -> hv_b.h: the cycle runs through hv_b's source file.
    Write("support/source/core/hv_f.h", "#pragma once\n#include \"core/hv_b.h\"\n");
    // File by file there is no loop, since hv_b.h does not include hv_f.h; it closes only when
    // hv_b.h and hv_b.cpp count as one, hence the path without extensions.
    Write("support/source/core/hv_b.cpp", "#include \"core/hv_b.h\"\n#include \"core/hv_f.h\"\n");
    Result r = Check();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("include cycle: support/source/core/hv_b -> support/source/core/hv_f -> "
                            "support/source/core/hv_b\n"),
              std::string::npos)
        << r.output;
}

TEST_F(CheckLayers, TheCheckoutPasses)
{
    Result r = RunCheck(HV_SOURCE_DIR, folder.File("out.txt"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
