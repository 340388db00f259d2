// Secret sealing: the sealed text format, the AEAD against the published
// vector, tamper and short-input handling, nonce freshness and the key setting.
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/hv_dbu_test_folder.h"

namespace {

const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const std::string kDefaultKey = "47-90-13-62-tin-owl-85-moss-2708";

struct Buffer {
    TextBuffer b{};
    Buffer() = default;
    explicit Buffer(const std::string& s) { b.Assign(s.data(), (int32_t)s.size()); }
    ~Buffer() { b.Release(); }
    std::string Bytes() const { return b.data ? std::string(b.data, (size_t)b.length) : std::string(); }
};

std::string Seal(const std::string& plain)
{
    Buffer buf(plain);
    EXPECT_EQ(SealSecret(&buf.b), 0);
    return buf.Bytes();
}

// Opens a text; the result and what the buffer then holds.
std::pair<int, std::string> Open(const std::string& text)
{
    Buffer buf(text);
    int r = OpenSealedSecret(&buf.b);
    return {r, buf.Bytes()};
}

// Base-32 written independently of the code under test.
std::string Encode(const std::string& bytes)
{
    std::string out;
    size_t bitCount = bytes.size() * 8;
    for (size_t bit = 0; bit < bitCount; bit += 5) {
        int v = 0;
        for (int k = 0; k < 5; k++) {
            size_t at = bit + k;
            int b = at < bitCount ? ((unsigned char)bytes[at / 8] >> (7 - at % 8)) & 1 : 0;
            v = v * 2 + b;
        }
        out += kAlphabet[v];
    }
    return out;
}

std::string Decode(const std::string& text)
{
    std::string out;
    size_t bits = 0;
    unsigned acc = 0;
    for (char c : text) {
        const char* hit = strchr(kAlphabet, toupper((unsigned char)c));
        if (!c || !hit) continue;
        acc = (acc << 5) | (unsigned)(hit - kAlphabet);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += (char)((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string FromHex(const char* hex)
{
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += (char)std::stoi(std::string(hex + i, 2), nullptr, 16);
    return out;
}

// ChaCha20-Poly1305 straight through OpenSSL's EVP interface, empty associated data.
bool EvpOpen(const std::string& key, const std::string& sealed, std::string* plain)
{
    if (sealed.size() < 28) return false;
    size_t n = sealed.size() - 28;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(n + 1);
    std::string tag = sealed.substr(12 + n);
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, (const unsigned char*)key.data(),
                                 (const unsigned char*)sealed.data()) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &len, (const unsigned char*)sealed.data() + 12, (int)n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, (void*)tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) plain->assign((const char*)out.data(), n);
    return ok;
}

std::string EvpSeal(const std::string& key, const std::string& nonce, const std::string& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(plain.size() + 16);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, (const unsigned char*)key.data(),
                       (const unsigned char*)nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, (const unsigned char*)plain.data(), (int)plain.size());
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return nonce + std::string((const char*)out.data(), out.size());
}

}  // namespace

TEST(Sealing, RoundTripsAndTextLengths)
{
    struct Case {
        const char* name;
        std::string plain;
        size_t chars;
    } cases[] = {
        {"1 byte", "x", 47},
        {"10 bytes", "0123456789", 61},
        {"32 bytes", std::string(32, 'k'), 96},
        {"non-ASCII", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", 0},
        {"NUL and high bytes", std::string("\0\xff\x01\0", 4), 0},
        {"long", std::string(70000, 'L'), 0},
    };
    for (const Case& c : cases) {
        Buffer buf(c.plain);
        ASSERT_EQ(SealSecret(&buf.b), 0) << c.name;
        std::string text = buf.Bytes();
        size_t expected = ((c.plain.size() + 28) * 8 + 4) / 5;
        EXPECT_EQ(text.size(), expected) << c.name;
        if (c.chars) {
            EXPECT_EQ(text.size(), c.chars) << c.name;
        }
        EXPECT_EQ(buf.b.capacity, buf.b.length) << c.name;
        EXPECT_EQ(buf.b.data[buf.b.length], '\0') << c.name;
        EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << c.name;

        ASSERT_EQ(OpenSealedSecret(&buf.b), 0) << c.name;
        EXPECT_EQ(buf.Bytes(), c.plain) << c.name;
        EXPECT_EQ(buf.b.data[buf.b.length], '\0') << c.name;
    }
}

TEST(Sealing, EmptyBufferIsLeftAlone)
{
    Buffer none;
    EXPECT_EQ(SealSecret(&none.b), 1);
    EXPECT_EQ(OpenSealedSecret(&none.b), 1);
    EXPECT_EQ(none.b.data, nullptr);

    // Storage present but length 0 (kept by Reserve): still untouched.
    Buffer reserved;
    reserved.b.Reserve(16);
    char* storage = reserved.b.data;
    EXPECT_EQ(SealSecret(&reserved.b), 1);
    EXPECT_EQ(OpenSealedSecret(&reserved.b), 1);
    EXPECT_EQ(reserved.b.data, storage);
    EXPECT_EQ(reserved.b.length, 0);
}

TEST(Sealing, PublishedAeadVector)
{
    // RFC 8439 section 2.8.2.
    std::string key, nonce = FromHex("070000004041424344454647"), aad = FromHex("50515253c0c1c2c3c4c5c6c7");
    for (int i = 0x80; i < 0xa0; i++) key += (char)i;
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const std::string cipher = FromHex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
        "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
        "d26586cec64b6116");
    const std::string tag = FromHex("1ae10b594f09e26a7e902ecbd0600691");
    const unsigned char* k = (const unsigned char*)key.data();
    const unsigned char* iv = (const unsigned char*)nonce.data();

    std::vector<unsigned char> out(plain.size());
    unsigned char outTag[16];
    ASSERT_EQ(AeadChaCha20Poly1305Seal(k, iv, aad.data(), (int)aad.size(), plain.data(), (int)plain.size(), out.data(),
                                       outTag),
              1);
    EXPECT_EQ(std::string(out.begin(), out.end()), cipher);
    EXPECT_EQ(std::string((char*)outTag, 16), tag);

    std::vector<unsigned char> back(cipher.size());
    ASSERT_EQ(AeadChaCha20Poly1305Open(k, iv, aad.data(), (int)aad.size(), cipher.data(), (int)cipher.size(),
                                       (const unsigned char*)tag.data(), back.data()),
              1);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);

    std::string badTag = tag;
    badTag[15] ^= 1;
    EXPECT_EQ(AeadChaCha20Poly1305Open(k, iv, aad.data(), (int)aad.size(), cipher.data(), (int)cipher.size(),
                                       (const unsigned char*)badTag.data(), back.data()),
              0);
}

TEST(Sealing, SealedValueOpensWithIndependentDecryption)
{
    ResetSealKeyToDefault();
    const std::string plain = "db password \xc3\xa9";
    std::string text = Seal(plain);
    std::string sealed = Decode(text);
    ASSERT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_EQ(Encode(sealed), text);
    std::string opened;
    ASSERT_TRUE(EvpOpen(kDefaultKey, sealed, &opened));
    EXPECT_EQ(opened, plain);

    // And the other way: a value made elsewhere with the default key opens here.
    std::string foreign = Encode(EvpSeal(kDefaultKey, FromHex("0102030405060708090a0b0c"), plain));
    EXPECT_EQ(Open(foreign), std::make_pair(0, plain));
}

TEST(Sealing, TextFormsThatStillOpen)
{
    const std::string plain = "mail password";
    const std::string text = Seal(plain);
    auto lower = [](std::string s) {
        for (char& c : s) c = (char)tolower((unsigned char)c);
        return s;
    };
    auto every = [](const std::string& s, size_t step, const std::string& insert) {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            if (i && i % step == 0) out += insert;
            out += s[i];
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"upper case", text},
        {"lower case", lower(text)},
        {"hyphens", every(text, 5, "-")},
        {"blanks and line ends", " " + every(lower(text), 7, " \r\n\t") + "\n"},
        {"letters outside the alphabet", every(text, 3, "ILOUilou")},
    };
    for (const Case& c : cases) EXPECT_EQ(Open(c.text), std::make_pair(0, plain)) << c.name;
}

TEST(Sealing, ChangedCharacterIsNotOpened)
{
    const std::string text = Seal("0123456789");
    const std::string decoded = Decode(text);
    for (size_t i = 0; i < text.size(); i++) {
        // Flipping the top bit of a character's five always changes a data bit,
        // also in the last character, whose low bits are only fill.
        std::string changed = text;
        changed[i] = kAlphabet[(strchr(kAlphabet, text[i]) - kAlphabet) ^ 16];
        auto [result, held] = Open(changed);
        EXPECT_EQ(result, 1) << "position " << i;
        EXPECT_EQ(held, Decode(changed)) << "position " << i;
        EXPECT_NE(held, decoded) << "position " << i;
    }
}

TEST(Sealing, TooShortToHoldASecret)
{
    const std::string key = kDefaultKey;
    const std::string nonce = FromHex("0c0b0a090807060504030201");
    std::string sealed = EvpSeal(key, nonce, "abc");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain password left in a sealed field", "hunter2"},
        {"27 bytes", Encode(sealed.substr(0, 27))},
        {"nonce and tag only, valid tag", Encode(EvpSeal(key, nonce, ""))},
        {"one byte cut off", Encode(sealed.substr(0, sealed.size() - 1))},
        {"nothing in the alphabet", "----  IL OU\n"},
    };
    for (const Case& c : cases) {
        auto [result, held] = Open(c.text);
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(held, Decode(c.text)) << c.name;
    }
    EXPECT_EQ(Open(Encode(sealed)), std::make_pair(0, std::string("abc")));
}

TEST(Sealing, DecoderAcceptsEitherCaseAndSkipsTheRest)
{
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"Z", ""},
        {"ZW", std::string(1, '\xff')},
        {"zw", std::string(1, '\xff')},
        {"00", std::string(1, '\0')},
        {"Z-W", std::string(1, '\xff')},
        {"CSQPYRK1E8", "foobar"},
        {"csqpyrk1e8", "foobar"},
    };
    for (const Case& c : cases) {
        Buffer buf(c.text);
        EXPECT_EQ(Base32DecodeInPlace(&buf.b), 0);
        EXPECT_EQ(buf.Bytes(), c.bytes) << c.text;
        if (buf.b.data) {
            EXPECT_EQ(buf.b.capacity, buf.b.length) << c.text;
            EXPECT_EQ(buf.b.data[buf.b.length], '\0') << c.text;
        }
    }
}

TEST(Sealing, EverySealHasItsOwnNonce)
{
    std::set<std::string> nonces;
    for (int i = 0; i < 10000; i++) nonces.insert(Decode(Seal("same secret")).substr(0, 12));
    EXPECT_EQ(nonces.size(), 10000u);
}

class SealKeyFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/hv_sealkey_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        unsetenv(HV_SEALKEY_ENV);
        ResetSealKeyToDefault();
    }
    void TearDown() override
    {
        unsetenv(HV_SEALKEY_ENV);
        ResetSealKeyToDefault();
        ASSERT_EQ(hvtest::RemoveTree(dir), 0);
    }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
        return path;
    }
};

TEST_F(SealKeyFile, WhichKeyIsUsed)
{
    const std::string defaultSealed = Seal("secret");  // under the default key
    const int kNone = -1;
    struct Case {
        const char* name;
        int folderFileSize;   // bytes of <data>/helvnd.sealkey, or kNone
        const char* envName;  // file the variable names (inside the folder), or null
        int envFileSize;      // bytes of that file, or kNone
        int result;
        int isDefault;
        const char* messagePart;
    } cases[] = {
        {"no key file", kNone, nullptr, kNone, 0, 1, ""},
        {"32-byte key file", 32, nullptr, kNone, 0, 0, ""},
        {"31-byte key file", 31, nullptr, kNone, 1, 1, "holds 31 bytes; it must hold exactly 32"},
        {"33-byte key file", 33, nullptr, kNone, 1, 1, "holds 33 bytes; it must hold exactly 32"},
        {"empty key file", 0, nullptr, kNone, 1, 1, "holds 0 bytes"},
        {"variable names a key file", kNone, "other.key", 32, 0, 0, ""},
        {"variable wins over the folder", 31, "other.key", 32, 0, 0, ""},
        {"variable names a missing file", kNone, "missing.key", kNone, 1, 1, "does not exist"},
        {"variable names a short file", kNone, "other.key", 5, 1, 1, "holds 5 bytes"},
        {"variable names a folder", kNone, "sub", kNone, 1, 1, "is not a regular file"},
    };
    mkdir((dir + "/sub").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSealKeyToDefault();
        unlink((dir + "/" HV_SEALKEY_FILE_NAME).c_str());
        unlink((dir + "/other.key").c_str());
        unsetenv(HV_SEALKEY_ENV);
        if (c.folderFileSize != kNone) Write(HV_SEALKEY_FILE_NAME, std::string((size_t)c.folderFileSize, 'K'));
        if (c.envName) {
            if (c.envFileSize != kNone) Write(c.envName, std::string((size_t)c.envFileSize, 'E'));
            setenv(HV_SEALKEY_ENV, (dir + "/" + c.envName).c_str(), 1);
        }
        char message[300] = "untouched";
        EXPECT_EQ(LoadSealKeyForDataFolder(dir.c_str(), message, sizeof message), c.result);
        EXPECT_EQ(SealKeyIsDefault(), c.isDefault);
        if (c.result == 0) {
            EXPECT_STREQ(message, "");
        } else {
            EXPECT_NE(std::string(message).find(c.messagePart), std::string::npos) << message;
        }
        // A value sealed under the default key opens only while that key is in use.
        EXPECT_EQ(Open(defaultSealed).first, c.isDefault ? 0 : 1);
        EXPECT_EQ(Open(Seal("round trip")), std::make_pair(0, std::string("round trip")));
    }
}

TEST_F(SealKeyFile, KeyFileBytesAreTheKey)
{
    const std::string key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    char message[200];
    ASSERT_EQ(LoadSealKeyFile(Write("k", key).c_str(), message, sizeof message), 0);
    std::string opened;
    ASSERT_TRUE(EvpOpen(key, Decode(Seal("token")), &opened));
    EXPECT_EQ(opened, "token");
    EXPECT_EQ(LoadSealKeyFile((dir + "/none").c_str(), message, sizeof message), 1);
    EXPECT_EQ(SealKeyIsDefault(), 0);  // a missing file leaves the key as it was
    ResetSealKeyToDefault();
    EXPECT_EQ(SealKeyIsDefault(), 1);
}
