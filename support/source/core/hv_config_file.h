// hv_config_file.h - reading and writing helvnd.cnf, the settings the service
// needs before it reaches its database. The file format is shared with the
// control panel byte for byte: sections [dbinfo] [wwwinfo] [loginfo] [mailsend]
// [runinfo], lines "key = value" ending in 0x0F 0x0D 0x0A, the three secrets
// sealed in lower case, cnfver always 2, a copy of the old file before every
// save. The reader splits at 0x0F only, ignores sections and matches keys in any
// letter case.
#pragma once

#include <errno.h>

#include <cstdint>

struct ServiceConfig;

// Writes the default self-signed certificate (with its key) to path: 0 written.
// The web front end provides it; the loader calls it when none is configured.
typedef int (*ConfigCertificateMaker)(const char* path);
void SetConfigCertificateMaker(ConfigCertificateMaker maker);

// Tokenizes one line (changed in place) and applies its key.
void ParseConfigLine(char* line, ServiceConfig* config);
// Applies one key (any case) with its value; a non-empty section text, an empty
// key or an unknown key change nothing. Always 0.
int ApplyConfigKey(const char* key, const char* value, const char* section, ServiceConfig* config);

// LoadConfigFile's answer for a file that exists but cannot be read in full.
#define HV_CNF_UNREADABLE (-2)
// LoadConfigFile's answers for a file that is damaged, not a configuration: it
// holds NUL bytes, it is larger than HV_CNF_MAX_BYTES, it holds text of
// which no line sets a known key (whichever line ends it uses; a file of only
// blanks, comments and section lines is empty, not damaged), or a line split
// at 0x0F hides known keys behind carriage returns or line feeds (a file
// written with plain line ends).
#define HV_CNF_DAMAGED_NUL        (-3)
#define HV_CNF_DAMAGED_SIZE       (-4)
#define HV_CNF_DAMAGED_NO_SETTING (-5)
#define HV_CNF_DAMAGED_LINE_ENDS  (-6)
#define HV_CNF_MAX_BYTES          (1024 * 1024)
// errno after SaveConfigFile refused to write over a damaged file.
#define HV_CNF_DAMAGED_ERRNO EUCLEAN

// Reads cnfpath into the record. 0 read (an empty file too); -1 cnfpath empty or
// the file does not exist (the defaults are then completed and saved);
// HV_CNF_UNREADABLE when the file exists but cannot be read in full - it is left
// untouched, nothing is saved, and the caller must not go on with the defaults;
// HV_CNF_DAMAGED_* the same for a damaged file (nothing is printed for it).
// Missing paths are filled in below the data folder (which is created with its
// logs/ and certs/ folders), and without a certificate a self-signed one is made.
// When its save kept a copy of text a person wrote, the note naming the copy
// (cnfkeptnote) is printed to standard output.
int LoadConfigFile(ServiceConfig* config);
// Writes the whole record to cnfpath through a temporary file, fsync and rename
// (mode 0600). The old file is kept first: one wholly in the writer's format
// is copied to cnfpath + ".bak" (one that sets no key is not: ".bak" keeps the
// last good one); any other non-empty file is text a person wrote, kept whole
// as ".bak" when there is none, else as cnfpath + ".YYYYMMDD-hhmmss.bak", and
// cnfkeptcount and cnfkeptnote of the record name the copy. A ".bak" that is
// itself such a copy is kept under a dated name before it is replaced.
// 0 written, -1 cnfpath empty, the file could not be written in full, or a
// copy could not be made (the old file stays; errno says why).
// A damaged old file is not saved over: -1 with errno HV_CNF_DAMAGED_ERRNO,
// and neither file is touched.
int SaveConfigFile(ServiceConfig* config);

// When path is missing or is a folder and path + ".bak" is a file, copies the
// ".bak" to path (mode 0600). Never replaces anything that stands at path: the
// copy is made with O_EXCL, and a half copy is removed.
void RestoreConfigFromBackup(const char* path);

// The reason text of a HV_CNF_DAMAGED_* answer; nullptr for any other answer.
const char* DescribeConfigDamage(int loadResult);
// Why SaveConfigFile failed, from its errno: the damaged file it did not save
// over, or the system's text.
const char* DescribeConfigSaveFailure(int error);

// Reads an unsigned decimal as the file's numbers are read: leading blanks, an
// optional sign, digits up to the first other character; beyond 32 bits gives
// 4294967295; a leading '-' negates modulo 2^32.
uint32_t ParseConfigNumber(const char* text);
