// hv_outbound_trust.h - the one trusted certificate store of the process for
// outgoing HTTPS: the system bundle plus the extra CA file, loaded on first use.
#pragma once

typedef struct x509_store_st X509_STORE;

// The store with one more reference for the caller (SSL_CTX_set_cert_store
// takes it over), or null when no certificate could be loaded.
X509_STORE* AcquireOutboundTrustStore(void);
