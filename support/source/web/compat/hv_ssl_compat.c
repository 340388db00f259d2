/*
 * hv_ssl_compat.c - the private "libssl.so" that the embedded web server loads.
 *
 * Debian's civetweb 1.15 opens "libssl.so" at run time and looks up
 * SSL_get_peer_certificate, a name OpenSSL 3 only keeps as a macro; the missing
 * symbol leaves a null function pointer that the first HTTPS connection calls.
 * This library is found first through the program's DT_RPATH, depends on the
 * real libssl (so every other lookup through its handle reaches OpenSSL) and
 * supplies the one old name.
 */
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate

__attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* s)
{
    return SSL_get1_peer_certificate(s);
}
