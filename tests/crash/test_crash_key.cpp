// Crash dumps and private keys: a process that read and used a known RSA key
// crashes; its dump must not hold the key's primes in any byte order. The same
// program without the key heap shows that the search finds them.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/crash/hv_crash_test_util.h"

namespace {

struct Primes {
    std::vector<std::string> forms;  // each prime big-endian and little-endian
};

// Writes a fresh 2048-bit key to path and returns its primes.
Primes PlantKey(const std::string& path)
{
    Primes primes;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) return primes;
    FILE* out = fopen(path.c_str(), "w");
    if (out) {
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(out);
    }
    for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
        BIGNUM* p = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &p) != 1) continue;
        std::string big((size_t)BN_num_bytes(p), '\0');
        BN_bn2bin(p, (unsigned char*)&big[0]);
        primes.forms.push_back(big);
        primes.forms.push_back(std::string(big.rbegin(), big.rend()));
        BN_free(p);
    }
    EVP_PKEY_free(key);
    return primes;
}

// Runs the program and returns its report's dump.
std::string CrashAndReadDump(const CrashTempDir& tmp, const std::string& key, const char* heap)
{
    std::string queue = tmp / (std::string("queue-") + heap);
    mkdir(queue.c_str(), 0700);
    std::string sender = FAULTPOST_PATH;
    sender = sender.substr(0, sender.rfind('/'));
    pid_t pid = StartProgram({KEY_CRASH_PROGRAM, key, queue, sender, heap},
                             {"HOME=" + tmp.path, "PATH=/usr/bin:/bin",
                              "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:detect_leaks=0"},
                             tmp / "output.txt");
    int status = 0;
    waitpid(pid, &status, 0);
    std::string output = ReadFileText(tmp / "output.txt");
    EXPECT_NE(output.find("key read and used"), std::string::npos) << heap << ": " << output;
    std::vector<std::string> reports = ListReports(queue);
    if (reports.size() != 1) {
        ADD_FAILURE() << heap << ": " << reports.size() << " reports; " << output;
        return std::string();
    }
    return ReadFileText(queue + "/" + reports[0] + "/crashdump.dmp");
}

TEST(CrashDumpKeys, TheDumpLacksThePrimesOfAKeyInTheKeyHeap)
{
    CrashTempDir tmp;
    std::string key = tmp / "key.pem";
    Primes primes = PlantKey(key);
    ASSERT_EQ(primes.forms.size(), 4u);

    std::string open = CrashAndReadDump(tmp, key, "noheap");
    ASSERT_FALSE(open.empty());
    int found = 0;
    for (const std::string& form : primes.forms) found += open.find(form) != std::string::npos;
    EXPECT_GT(found, 0) << "without the key heap the primes are in the dump";

    std::string dump = CrashAndReadDump(tmp, key, "heap");
    ASSERT_FALSE(dump.empty());
    for (size_t i = 0; i < primes.forms.size(); ++i)
        EXPECT_EQ(dump.find(primes.forms[i]), std::string::npos) << "prime " << i / 2 << (i % 2 ? " LE" : " BE");
}

}  // namespace
