// hv_social_lines.h - where the social worker's lines go: its progress and
// failure lines to standard output and the log sink, its AUDIT lines to the
// log sink only.
#pragma once

void PrintSocialLine(const char* text);  // text without its line end
void WriteSocialAudit(const char* text);
