// Password digests: the stored format (salt + salted SHA-1 as lower-case hex),
// in-place hashing, and which stored texts verify.
#include "core/hv_password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string Hash(const std::string& password)
{
    char out[HV_PASSWORD_DIGEST_CHARS + 1];
    EXPECT_EQ(HashPasswordTo(password.data(), (int)password.size(), out), 80);
    return out;
}

std::string Hex(const unsigned char* bytes, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += hex[bytes[i] >> 4];
        s += hex[bytes[i] & 15];
    }
    return s;
}

// The digest written out independently: SHA-1(salt, 44 zeros, password, salt, 44 zeros).
std::string ReferenceDigest(const std::vector<unsigned char>& salt, const std::string& password)
{
    std::string input(salt.begin(), salt.end());
    input += std::string(44, '\0') + password + std::string(salt.begin(), salt.end()) + std::string(44, '\0');
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_sha1(), nullptr);
    return Hex(md, n);
}

std::vector<unsigned char> SaltOf(const std::string& stored)
{
    std::vector<unsigned char> salt;
    for (int i = 0; i < 20; i++) salt.push_back((unsigned char)std::stoi(stored.substr(2 * i, 2), nullptr, 16));
    return salt;
}

}  // namespace

TEST(Password, DigestIsSaltThenSaltedSha1InLowerHex)
{
    const std::vector<std::string> passwords = {"", "a", "Secret pw \xc3\xa9", std::string("nul\0inside", 10),
                                                std::string(200, 'x')};
    for (const std::string& pw : passwords) {
        std::string stored = Hash(pw);
        ASSERT_EQ(stored.size(), 80u);
        EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
        EXPECT_EQ(stored.substr(40), ReferenceDigest(SaltOf(stored), pw));
        EXPECT_EQ(VerifyPassword(pw.data(), (int)pw.size(), stored.c_str()), 1);
    }
}

TEST(Password, SamePasswordGivesDifferentTextsThatBothVerify)
{
    std::string a = Hash("hunter2"), b = Hash("hunter2");
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(40), b.substr(40));
    EXPECT_EQ(VerifyPassword("hunter2", 7, a.c_str()), 1);
    EXPECT_EQ(VerifyPassword("hunter2", 7, b.c_str()), 1);
}

TEST(Password, HashInPlaceOverwritesThePassword)
{
    for (int length : {0, 8, 81, 120}) {
        std::string password(length, 'p');
        std::vector<char> buffer(std::max(81, length) + 8, '#');
        std::copy(password.begin(), password.end(), buffer.begin());
        ASSERT_EQ(HashPassword(buffer.data(), length), 80);
        std::string stored(buffer.data());
        EXPECT_EQ(stored.size(), 80u);
        // No byte of the password survives past the digest either.
        for (int i = 81; i < length; i++) EXPECT_NE(buffer[i], 'p') << i;
        EXPECT_EQ(VerifyPassword(password.data(), length, stored.c_str()), 1);
    }
}

TEST(Password, WhichStoredTextsVerify)
{
    const std::string good = Hash("Correct Horse");
    std::string upper = good;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    std::string flipped = good;
    flipped[79] = flipped[79] == '0' ? '1' : '0';

    struct Case {
        const char* name;
        std::string password;
        std::string stored;
        int expected;
    } cases[] = {
        {"as made", "Correct Horse", good, 1},
        {"upper-case hex", "Correct Horse", upper, 1},
        {"79 characters", "Correct Horse", good.substr(0, 79), 0},
        {"81 characters", "Correct Horse", good + "0", 0},
        {"empty stored text", "Correct Horse", "", 0},
        {"password in other case", "correct horse", good, 0},
        {"password one byte longer", "Correct Horse!", good, 0},
        {"password one byte shorter", "Correct Hors", good, 0},
        {"digest changed", "Correct Horse", flipped, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VerifyPassword(c.password.data(), (int)c.password.size(), c.stored.c_str()), c.expected) << c.name;
}

TEST(Password, MalformedPairReadsUpToItsFirstNonDigit)
{
    // A salt of 0x07 bytes, written as "7z" pairs, decodes to the same salt.
    std::vector<unsigned char> salt(20, 0x07);
    std::string stored;
    for (int i = 0; i < 20; i++) stored += "7z";
    stored += ReferenceDigest(salt, "pw");
    EXPECT_EQ(VerifyPassword("pw", 2, stored.c_str()), 1);

    // "zz" reads as 0.
    std::vector<unsigned char> zeroSalt(20, 0);
    std::string zz(40, 'z');
    EXPECT_EQ(VerifyPassword("pw", 2, (zz + ReferenceDigest(zeroSalt, "pw")).c_str()), 1);
}

TEST(Password, NegativeLengthIsRefused)
{
    char buffer[81] = "whatever";
    EXPECT_EQ(HashPassword(buffer, -1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(VerifyPassword("x", -1, Hash("").c_str()), 0);
}
