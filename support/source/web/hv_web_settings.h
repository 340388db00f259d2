// hv_web_settings.h - the web server's settings taken from the configuration
// record: listening ports, HTTPS certificate, key, chain, certificate store and
// pass phrase. Each setting is checked here (length limits, a chosen certificate
// source), warned about when it cannot be used, and the server is started with
// what remains.
#pragma once

class ServiceLog;
struct ServiceConfig;
struct WebServer;

// Prints (when print is set) and logs at WARN "The configured HTTPS %s is %d
// bytes long (limit 390) - it is ignored".
void WarnHttpsSettingTooLong(ServiceLog* log, const char* what, int length, int print);

// Fills the server from the configuration (ports, certificate material, log
// callback), logs the certificate source, starts it, and when a separate key
// file did not load starts once more with the key taken from the certificate
// file. The pass phrase is wiped from the record and the server afterwards.
// 0 when the server runs, non-zero when it could not start.
int StartWebServerFromConfig(WebServer* web, ServiceConfig* config, ServiceLog* log);
