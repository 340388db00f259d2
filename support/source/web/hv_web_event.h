/*
 * hv_web_event.h - the web server's own event lines: printed as "[web] <text>"
 * and handed with their level to the server's log callback.
 */
#pragma once

struct WebServer;

/* The log callback's result, or 0 without a server or callback. */
int LogWebEvent(WebServer* server, int level, const char* text);
