// hv_outbound_tls.h - outgoing HTTP(S) of the service and of the control panel:
// whether the certificates of servers we connect to (AI providers, hooks,
// webhooks, social APIs) are verified. Set once at start from
// outboundtlsverify; read by the outgoing HTTPS client.
#pragma once

// The extra CA file (PEM) trusted next to the system bundle: the same setting
// the mail connections use (a test CA, or an in-house server's own CA).
#define HV_OUTBOUND_CA_FILE_ENV "HELVN_MAIL_CAFILE"

void SetOutboundTlsVerify(int verify);
// 1 verify (the default), 0 switched off by the configuration.
int OutboundTlsVerify(void);
