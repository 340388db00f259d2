// hv_outbound_tls.h - whether the service verifies the certificates of servers
// it connects to (AI providers, hooks, webhooks, social APIs). Set once at start
// from outboundtlsverify; read by the outgoing HTTPS client.
#pragma once

void SetOutboundTlsVerify(int verify);
// 1 verify (the default), 0 switched off by the configuration.
int OutboundTlsVerify(void);
