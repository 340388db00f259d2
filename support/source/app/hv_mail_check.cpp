// hv_mail_check.cpp - the mail self-test's command-line answers. The
// message-body converter is not part of this build yet, so fixtures are
// found and counted but none can pass; the answer says so.
#include "app/hv_mail_check.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

static int IsEmlName(const char* name)
{
    size_t len = strlen(name);
    return len > 4 && strcasecmp(name + len - 4, ".eml") == 0;
}

int RunMailCheck(const char* folder)
{
    if (!folder) {
        printf("usage: helvnd /mailcheck <folder of .eml files>\n");
        fflush(stdout);
        return 1;
    }
    int total = 0;
    DIR* dir = opendir(folder);
    if (dir) {
        while (struct dirent* entry = readdir(dir)) {
            if (IsEmlName(entry->d_name)) total++;
        }
        closedir(dir);
    }
    if (total == 0) {
        printf("MAILCHECK-FAIL %s: no .eml files\nMAILCHECK 0/0\n", folder);
        fflush(stdout);
        return 1;
    }
    printf("MAILCHECK-FAIL %s: no fixture was checked - this build has no message-body converter\n", folder);
    printf("MAILCHECK %d/%d\n", 0, total);
    fflush(stdout);
    return 1;
}
