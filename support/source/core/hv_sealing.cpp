// hv_sealing.cpp - sealing of stored secrets.
//
// Byte form: 12-byte nonce || ChaCha20 cipher text (block counter 1) || 16-byte
// Poly1305 tag, AEAD_CHACHA20_POLY1305 of RFC 8439 with empty associated data,
// computed by OpenSSL.  Text form: that byte form in base-32 over the alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ", most significant bits first, the last
// character completed with zero bits, no padding.
//
// The nonce comes straight from the system's random source for every seal: a
// repeated nonce under one key would expose both plain texts.  Storage that held
// plain or decoded bytes is wiped before it is released.
#include "core/hv_sealing.h"

#include "core/hv_text_buffer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kNonceSize = 12;
const int kTagSize = 16;
const int kOverhead = kNonceSize + kTagSize;

const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The default key: these 32 ASCII codes, used directly.  Values sealed by any
// program of the system under it must keep opening while no key file is set.
const char kDefaultKeyText[] = "47-90-13-62-tin-owl-85-moss-2708";
static_assert(sizeof kDefaultKeyText == HV_SEALKEY_SIZE + 1, "default key is 32 bytes");

struct SealKeyState {
    std::mutex lock;
    bool fromFile = false;
    unsigned char key[HV_SEALKEY_SIZE] = {0};
};

SealKeyState& KeyState()
{
    static SealKeyState state;
    return state;
}

// A copy of the key in use, wiped when it goes out of scope.
struct KeyCopy {
    unsigned char bytes[HV_SEALKEY_SIZE];
    KeyCopy()
    {
        SealKeyState& state = KeyState();
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.fromFile)
            memcpy(bytes, state.key, sizeof bytes);
        else
            memcpy(bytes, kDefaultKeyText, sizeof bytes);
    }
    ~KeyCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// A malloc'ed block that is wiped and freed unless handed on.
struct SecretBlock {
    char* data;
    size_t size;
    explicit SecretBlock(size_t n) : data((char*)malloc(n)), size(n) {}
    ~SecretBlock()
    {
        if (data) {
            OPENSSL_cleanse(data, size);
            free(data);
        }
    }
    char* HandOver()
    {
        char* p = data;
        data = nullptr;
        return p;
    }
};

// Writes ceil(8n/5) characters and a NUL.
void Base32Encode(const unsigned char* bytes, size_t n, char* text)
{
    uint32_t pending = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        pending = (pending << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            *text++ = kAlphabet[(pending >> bits) & 31];
        }
    }
    if (bits > 0) *text++ = kAlphabet[(pending << (5 - bits)) & 31];
    *text = 0;
}

// Value of an alphabet character in either case, or -1 for any other byte.
int Base32Value(unsigned char c)
{
    if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
    const char* hit = c ? strchr(kAlphabet, c) : nullptr;
    return hit ? (int)(hit - kAlphabet) : -1;
}

// Wipes all usable bytes of a buffer's storage.
void WipeStorage(TextBuffer* buffer)
{
    if (buffer->data && buffer->capacity > 0) OPENSSL_cleanse(buffer->data, (size_t)buffer->capacity);
}

void SetMessage(char* message, size_t size, const char* format, ...)
{
    if (!message || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
}

}  // namespace

int AeadChaCha20Poly1305Seal(const unsigned char key[HV_SEALKEY_SIZE], const unsigned char nonce[12], const void* aad,
                             int aadLength, const void* plain, int n, unsigned char* cipher, unsigned char tag[16])
{
    CipherContext c;
    int outLength = 0, finalLength = 0;
    return c.ctx && n >= 0 && aadLength >= 0 &&
           EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
           (aadLength == 0 ||
            EVP_EncryptUpdate(c.ctx, nullptr, &outLength, (const unsigned char*)aad, aadLength) == 1) &&
           EVP_EncryptUpdate(c.ctx, cipher, &outLength, (const unsigned char*)plain, n) == 1 && outLength == n &&
           EVP_EncryptFinal_ex(c.ctx, cipher + outLength, &finalLength) == 1 && finalLength == 0 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
}

// OpenSSL checks all 16 tag bytes in constant time in the final step.
int AeadChaCha20Poly1305Open(const unsigned char key[HV_SEALKEY_SIZE], const unsigned char nonce[12], const void* aad,
                             int aadLength, const void* cipher, int n, const unsigned char tag[16],
                             unsigned char* plain)
{
    CipherContext c;
    unsigned char tagCopy[kTagSize];
    memcpy(tagCopy, tag, kTagSize);
    int outLength = 0, finalLength = 0;
    int ok =
        c.ctx && n >= 0 && aadLength >= 0 &&
        EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
        (aadLength == 0 || EVP_DecryptUpdate(c.ctx, nullptr, &outLength, (const unsigned char*)aad, aadLength) == 1) &&
        EVP_DecryptUpdate(c.ctx, plain, &outLength, (const unsigned char*)cipher, n) == 1 && outLength == n &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tagCopy) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, plain + outLength, &finalLength) == 1;
    // Plain bytes that failed authentication are never handed out.
    if (!ok && n > 0) OPENSSL_cleanse(plain, (size_t)n);
    return ok ? 1 : 0;
}

int Base32DecodeInPlace(TextBuffer* buffer)
{
    if (!buffer || !buffer->data || buffer->length <= 0) return 0;
    unsigned char* data = (unsigned char*)buffer->data;
    uint32_t pending = 0;
    int bits = 0;
    int32_t written = 0;
    // Every byte out needs at least one character in, so writing never passes reading.
    for (int32_t i = 0; i < buffer->length; i++) {
        int value = Base32Value(data[i]);
        if (value < 0) continue;
        pending = ((pending << 5) | (uint32_t)value) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            data[written++] = (unsigned char)(pending >> bits);
        }
    }
    data[written] = 0;
    buffer->length = written;
    buffer->capacity = written;
    return 0;
}

int SealSecret(TextBuffer* buffer)
{
    if (!buffer || buffer->length < 1 || !buffer->data) return 1;
    const int64_t n = buffer->length;
    const int64_t byteCount = n + kOverhead;
    const int64_t charCount = (byteCount * 8 + 4) / 5;
    if (charCount > TextBuffer::kMaxLength) return 1;

    SecretBlock sealed((size_t)byteCount);
    SecretBlock text((size_t)charCount + 1);
    if (!sealed.data || !text.data) return 1;
    unsigned char* nonce = (unsigned char*)sealed.data;
    if (RAND_bytes(nonce, kNonceSize) != 1) return 1;
    KeyCopy key;
    if (!AeadChaCha20Poly1305Seal(key.bytes, nonce, nullptr, 0, buffer->data, (int)n, nonce + kNonceSize,
                                  nonce + kNonceSize + n))
        return 1;
    Base32Encode(nonce, (size_t)byteCount, text.data);

    WipeStorage(buffer);
    buffer->Adopt(text.HandOver(), (int32_t)charCount);
    return 0;
}

int OpenSealedSecret(TextBuffer* buffer)
{
    if (!buffer || buffer->length < 1) return 1;
    Base32DecodeInPlace(buffer);
    const int32_t m = buffer->length;
    // A valid tag over no cipher text still gives no secret.
    if (!buffer->data || m <= kOverhead) return 1;

    const int32_t n = m - kOverhead;
    const unsigned char* bytes = (const unsigned char*)buffer->data;
    SecretBlock plain((size_t)n + 1);
    if (!plain.data) return 1;
    KeyCopy key;
    if (!AeadChaCha20Poly1305Open(key.bytes, bytes, nullptr, 0, bytes + kNonceSize, n, bytes + kNonceSize + n,
                                  (unsigned char*)plain.data))
        return 1;
    plain.data[n] = 0;

    WipeStorage(buffer);
    buffer->Adopt(plain.HandOver(), n);
    return 0;
}

void WipeSecretText(TextBuffer* buffer)
{
    WipeStorage(buffer);
    buffer->Free();
}

int LoadSealKeyFile(const char* path, char* message, size_t messageSize)
{
    SetMessage(message, messageSize, "%s", "");
    if (!path || !*path) return 1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return 1;
        int error = errno;
        SetMessage(message, messageSize, "Sealing key file %s could not be opened (error %d: %s)", path, error,
                   strerror(error));
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        SetMessage(message, messageSize, "Sealing key file %s is not a regular file", path);
        return -1;
    }
    // Read one byte more than needed, so a longer file is noticed even if it grows.
    unsigned char bytes[HV_SEALKEY_SIZE + 1];
    size_t got = 0;
    int readError = 0;
    while (got < sizeof bytes) {
        ssize_t r = read(fd, bytes + got, sizeof bytes - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) readError = errno;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);

    int result = 0;
    if (readError) {
        SetMessage(message, messageSize, "Sealing key file %s could not be read (error %d: %s)", path, readError,
                   strerror(readError));
        result = -1;
    } else if (got != HV_SEALKEY_SIZE || info.st_size != HV_SEALKEY_SIZE) {
        SetMessage(message, messageSize, "Sealing key file %s holds %lld bytes; it must hold exactly %d", path,
                   (long long)(got > HV_SEALKEY_SIZE ? info.st_size : (off_t)got), HV_SEALKEY_SIZE);
        result = -1;
    } else {
        SetSealKey(bytes);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return result;
}

int LoadSealKeyForDataFolder(const char* dataFolder, char* message, size_t messageSize)
{
    SetMessage(message, messageSize, "%s", "");
    const char* named = getenv(HV_SEALKEY_ENV);
    if (named && *named) {
        // A key file asked for by name must be there: starting with another key
        // would leave every value sealed under it unopenable.
        int r = LoadSealKeyFile(named, message, messageSize);
        if (r == 1)
            SetMessage(message, messageSize, "Sealing key file %s named by %s does not exist", named, HV_SEALKEY_ENV);
        return r == 0 ? 0 : 1;
    }
    if (!dataFolder || !*dataFolder) {
        ResetSealKeyToDefault();
        return 0;
    }
    size_t folderLength = strlen(dataFolder);
    const char* separator = dataFolder[folderLength - 1] == '/' ? "" : "/";
    size_t pathSize = folderLength + strlen(separator) + sizeof HV_SEALKEY_FILE_NAME;
    char* path = (char*)malloc(pathSize);
    if (!path) {
        SetMessage(message, messageSize, "%s", "Sealing key: out of memory");
        return 1;
    }
    snprintf(path, pathSize, "%s%s%s", dataFolder, separator, HV_SEALKEY_FILE_NAME);
    int r = LoadSealKeyFile(path, message, messageSize);
    free(path);
    if (r == 1) ResetSealKeyToDefault();
    return r < 0 ? 1 : 0;
}

void SetSealKey(const unsigned char key[HV_SEALKEY_SIZE])
{
    if (!key) return;
    SealKeyState& state = KeyState();
    std::lock_guard<std::mutex> hold(state.lock);
    memcpy(state.key, key, HV_SEALKEY_SIZE);
    state.fromFile = true;
}

void ResetSealKeyToDefault(void)
{
    SealKeyState& state = KeyState();
    std::lock_guard<std::mutex> hold(state.lock);
    OPENSSL_cleanse(state.key, sizeof state.key);
    state.fromFile = false;
}

int SealKeyIsDefault(void)
{
    SealKeyState& state = KeyState();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.fromFile ? 0 : 1;
}
