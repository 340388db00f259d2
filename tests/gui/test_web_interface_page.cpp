// The General Settings dialog's Web interface tab driven headless through the
// panel harness: the certificate check and its status line, the folder store
// list, the certificate request and self-signed dialogs (files never
// replaced), subject import, and the address pickers. Fixtures are made with
// the openssl program at test time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/hv_service_config.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_web_interface_page.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_cert_status.h"
#include "guisource/panelcore/hv_country_list.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_files.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_shell_process.h"

namespace {

// Runs the program with PATH as its whole environment, so the caller's variables do not reach it.
// Without an output argument the text goes into a local string and is dropped. Callers take 0 as
// success.
int Openssl(const std::vector<std::string>& args, std::string* output = nullptr)
{
    std::string ignored;
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/openssl", argv, {"PATH=/usr/bin:/bin"}, output ? output : &ignored);
}

// Paths of the two PEM files, not their contents.
struct Pair {
    std::string cert, key;
};

// Makes a new key and a certificate signed with it, valid for 90 days, as name.crt and name.key in
// a folder that must already exist. -nodes leaves the key without a pass phrase. An empty san
// leaves the extension out. Failure is reported with EXPECT because ASSERT cannot be used in a
// function that returns a value, so the paths come back even then.
Pair MakeSelfSigned(const std::string& folder, const std::string& name, const std::string& subject,
                    const std::string& san, const std::string& keySpec = "rsa:2048",
                    const std::string& digest = "-sha256")
{
    Pair p{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
    std::vector<std::string> args = {"req", "-x509", "-newkey", keySpec, digest, "-nodes", "-keyout",
                                     p.key, "-out",  p.cert,    "-days", "90",   "-subj",  subject};
    if (!san.empty()) args.insert(args.end(), {"-addext", "subjectAltName=" + san});
    std::string out;
    EXPECT_EQ(Openssl(args, &out), 0) << out;
    return p;
}

// SHA-1 digest of the certificate as 40 lower-case hex digits. openssl prints a label, '=' and
// pairs split by colons, so "...=AB:0C" becomes "ab0c".
std::string Thumbprint(const std::string& cert)
{
    std::string out;
    Openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha1"}, &out);
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
        if (isxdigit((unsigned char)c)) hex += (char)tolower((unsigned char)c);
    return hex;
}

// Puts a pair into the folder store as certstore/LocalMachine/<store>/<thumbprint>.pem, .key and,
// if meta is given, .meta. The thumbprint is returned because the tests need it to name the entry
// again. withKey = false leaves a certificate without a key, which the list is expected to skip.
std::string AddToStore(const std::string& data, const std::string& store, const Pair& p, const char* meta = nullptr,
                       bool withKey = true)
{
    const std::string folder = data + "/certstore/LocalMachine/" + store;
    CreateFolderPath(folder.c_str(), 0700);
    const std::string hex = Thumbprint(p.cert);
    WriteFileText(folder + "/" + hex + ".pem", ReadFileText(p.cert));
    if (withKey) WriteFileText(folder + "/" + hex + ".key", ReadFileText(p.key), 0600);
    if (meta) WriteFileText(folder + "/" + hex + ".meta", meta);
    return hex;
}

// Local date as eight digits, the form the dialogs put into file names. tm_year counts from 1900
// and tm_mon from 0, so 7 March 2031 gives "20310307".
std::string Today()
{
    const time_t now = time(nullptr);
    struct tm day;
    localtime_r(&now, &day);
    char text[16];
    snprintf(text, sizeof text, "%d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    return text;
}

// The nine permission bits, or -1 when the file cannot be read by stat, a value that equals no
// expected mode.
int FileMode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Each test gets its own running panel with the Web interface tab already open. Tests write
// settings straight into the model or the dialog state, let frames pass so the panel draws them,
// then click by label and look at the visible text and the state. A failed ASSERT in SetUp keeps
// the test body from running, but in the other helpers it ends just the helper and the test goes
// on.
class WebInterfacePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
        m = &h.session()->model;
        s = GetGeneralSettingsDialogState();
        h.Frames(2);
        ASSERT_EQ(h.Click("General Settings ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        // The tab is chosen through the dialog state, not by a click. The frames after it let the
        // panel act on the request, and the text check proves that the right tab is open.
        s->tabRequest = 2;
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("Accept HTTPS connections on")) << h.VisibleTexts();
        m->general.httpsOn = true;
        h.Frames(1);
        tmp = h.folder().root + "/files";
        CreateFolderPath(tmp.c_str(), 0700);
    }
    // The part after ## tells this button from the one in the certificate dialog, which has the
    // same visible words but ends in ##sslcertdlg.
    void CheckOnTab()
    {
        ASSERT_EQ(h.Click("Check certificate##sslcerttab"), 0) << h.VisibleTexts();
        h.Frames(2);
    }
    // Fills the text fields that the request and self-signed dialogs share. Domain and department
    // vary by test, the other three are fixed, and the country is left as the dialog has it.
    void FillSubject(const char* domain, const char* department)
    {
        struct {
            const char* id;
            const char* text;
        } rows[] = {{"##csr_domain", domain},
                    {"##csr_dept", department},
                    {"##csr_org", "Example Ltd"},
                    {"##csr_city", "Leeds"},
                    {"##csr_state", "West Yorkshire"}};
        for (const auto& r : rows) {
            // An empty text is not typed at all, so that field keeps what it held before.
            if (r.text[0]) ASSERT_EQ(h.Type(r.id, r.text), 0) << r.id << "\n" << h.VisibleTexts();
        }
        h.Frames(1);
    }
    // The dialog is recognised by a sentence of its own text, which later tests also use to tell
    // whether it is still open.
    void OpenRequestDialog()
    {
        ASSERT_EQ(h.Click("Create certificate request (CSR)..."), 0) << h.VisibleTexts();
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("Send only the CSR to your certificate authority")) << h.VisibleTexts();
    }
    void OpenSelfSignedDialog()
    {
        ASSERT_EQ(h.Click("Create self-signed certificate..."), 0) << h.VisibleTexts();
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("valid for one year")) << h.VisibleTexts();
    }
    PanelHarness h;
    // Points into the session held by h, so it is valid as long as that session is.
    PanelModel* m = nullptr;
    // State of the dialog itself, not owned here. In these tests checkState is 0 without a result,
    // 2 after a certificate that loads and 3 after one that does not; certSource is 0 for files
    // and other than 0 for the store.
    GeneralSettingsDialogState* s = nullptr;
    std::string tmp;
};

// ---- the certificate check on the tab ----

TEST_F(WebInterfacePage, CheckShowsStatusColoursAndCutsLongText)
{
    Pair good = MakeSelfSigned(tmp, "good", "/CN=good", "DNS:www.example.test,DNS:example.test");
    snprintf(m->general.certFile, sizeof m->general.certFile, "%s", good.cert.c_str());
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "%s", good.key.c_str());
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Check the certificate before you save")) << h.VisibleTexts();
    CheckOnTab();
    EXPECT_EQ(s->checkState, 2) << s->checkReport;
    EXPECT_EQ(s->warningCount, 0) << s->checkReport;
    EXPECT_TRUE(h.ShowsText("Certificate OK - www.example.test, expires ")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("days left)")) << h.VisibleTexts();

    // Named only by an address: shown without "IP:".
    Pair ip = MakeSelfSigned(tmp, "ip", "/CN=ip", "IP:10.1.2.3");
    snprintf(m->general.certFile, sizeof m->general.certFile, "%s", ip.cert.c_str());
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "%s", ip.key.c_str());
    CheckOnTab();
    EXPECT_TRUE(h.ShowsText("Certificate OK - 10.1.2.3, expires")) << h.VisibleTexts();

    // Weak key and digest: amber warnings counted from the report.
    Pair weak = MakeSelfSigned(tmp, "weak", "/CN=weak", "DNS:weak.example.test", "rsa:1024", "-sha1");
    // A 1024-bit key and a SHA-1 signature, one warning each, make the count of 2 expected below.
    snprintf(m->general.certFile, sizeof m->general.certFile, "%s", weak.cert.c_str());
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "%s", weak.key.c_str());
    CheckOnTab();
    // Warnings do not turn the result into a problem: the state is still 2, the same as for the
    // good certificate.
    EXPECT_EQ(s->checkState, 2);
    EXPECT_EQ(s->warningCount, 2) << s->checkReport;
    // The leading newline shows that a warning starts its own line, after other report text.
    EXPECT_NE(strstr(s->checkReport, "\nHTTPS certificate warning: "), nullptr);
    ASSERT_EQ(h.Click("Change ...##sslcertsource"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("(2 warning(s) below)")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Close##sslcertdlg"), 0);
    h.Frames(3);

    // A very long name: the status is cut to 236 characters and "...".
    const std::string longName = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                 std::string(60, 'd') + ".test";
    // The name has 4 x 60 letters, 3 dots and ".test", 248 characters. It goes into the
    // alternative name because a common name may hold 64 at most, and the parts of 60 stay within
    // the DNS limit of 63 per label.
    Pair lng = MakeSelfSigned(tmp, "long", "/CN=long", "DNS:" + longName);
    snprintf(m->general.certFile, sizeof m->general.certFile, "%s", lng.cert.c_str());
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "%s", lng.key.c_str());
    CheckOnTab();
    // "Certificate OK - " takes 17 characters, so 219 of the name's 248 remain: the a, b and c
    // parts with their dots (183) and 36 of the 60 d's.
    const std::string cut = ("Certificate OK - " + longName).substr(0, 236) + "...";
    EXPECT_TRUE(h.ShowsText(cut.c_str())) << h.VisibleTexts();
    // One character more, the 37th d, must not appear. This catches a cut that comes too late,
    // which the check above could not tell apart by its length alone.
    EXPECT_FALSE(h.ShowsText(("Certificate OK - " + longName).substr(0, 237).c_str()));
}

TEST_F(WebInterfacePage, WrongPassPhraseIsAProblemAndAnEditClearsTheCheck)
{
    Pair p = MakeSelfSigned(tmp, "enc", "/CN=enc", "DNS:enc.example.test");
    const std::string encrypted = tmp + "/enc-protected.key";
    // The same key is written again under the pass phrase "right". It still belongs to the
    // certificate, so the wrong phrase is the one reason left for the load to fail.
    ASSERT_EQ(Openssl({"pkey", "-in", p.key, "-out", encrypted, "-aes256", "-passout", "pass:right"}), 0);
    snprintf(m->general.certFile, sizeof m->general.certFile, "%s", p.cert.c_str());
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "%s", encrypted.c_str());
    snprintf(m->general.keyPass, sizeof m->general.keyPass, "wrong");
    CheckOnTab();
    EXPECT_EQ(s->checkState, 3);
    EXPECT_TRUE(h.ShowsText("Certificate problem - ")) << h.VisibleTexts();
    EXPECT_NE(strstr(s->checkReport, "HTTPS certificate could not be loaded: "), nullptr);

    // In the dialog: an edit of the key path empties the check.
    ASSERT_EQ(h.Click("Change ...##sslcertsource"), 0);
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("Certificate problem")) << h.VisibleTexts();
    // Typed through the field instead of written into the model, because the edit itself is what
    // has to reset the check.
    ASSERT_EQ(h.Type("##sslkeyfile", "x"), 0) << h.VisibleTexts();
    h.Frames(1);
    EXPECT_EQ(s->checkState, 0);
    EXPECT_TRUE(h.ShowsText("Check certificate reads the values above")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Close##sslcertdlg"), 0);
    h.Frames(3);
    // With the state back at 0 the tab asks for a check again, so the old problem line is gone
    // there as well as in the dialog.
    EXPECT_TRUE(h.ShowsText("Check the certificate before you save")) << h.VisibleTexts();
}

// ---- the folder store ----

TEST_F(WebInterfacePage, StoreListsPairsSelectsAndChecksThroughTheLoader)
{
    const std::string data = h.folder().data;
    Pair a = MakeSelfSigned(tmp, "a", "/CN=a", "DNS:a.example.test");
    Pair b = MakeSelfSigned(tmp, "b", "/CN=b", "DNS:b.example.test");
    Pair w = MakeSelfSigned(tmp, "w", "/CN=w", "DNS:w.example.test");
    Pair lone = MakeSelfSigned(tmp, "lone", "/CN=lone", "DNS:lone.example.test");
    Pair cng = MakeSelfSigned(tmp, "cng", "/CN=cng", "DNS:cng.example.test");
    AddToStore(data, "My", a);
    // Not exportable, but of provider capi: expected as "in place" and usable, unlike the cng pair
    // added further down.
    AddToStore(data, "My", b, "exportable=0\nprovider=capi\n");
    const std::string wHex = AddToStore(data, "WebHosting", w);
    AddToStore(data, "My", lone, nullptr, false);
    // A file name of the right form that is not the digest of the certificate inside, and with no
    // key beside it. It must not become a second row for a.
    WriteFileText(data + "/certstore/LocalMachine/My/0000000000000000000000000000000000000000.pem",
                  ReadFileText(a.cert));
    s->certSource = 0;
    ASSERT_EQ(h.Click("Change ...##sslcertsource"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Windows certificate store##sslsrc"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(s->listLoaded, 1);
    // Five .pem files lie in the two stores, but three rows are expected: a, b and w. The lone
    // certificate and the misnamed copy have no key.
    ASSERT_EQ(s->listCount, 3) << s->listError;
    char cell[HV_CELL_SIZE] = "";
    // Rows of My come before those of WebHosting, so w is row 2. The columns read here are 1 for
    // the names, 3 for the short thumbprint, 4 for the store and 5 for the state of the key.
    EXPECT_STREQ(CertificateListCell(0, 4, cell, s), "My");
    // Emptied between reads so that text left from an earlier cell cannot pass for this one.
    cell[0] = 0;
    EXPECT_STREQ(CertificateListCell(2, 4, cell, s), "WebHosting");
    cell[0] = 0;
    // The first 6 and the last 4 of the 40 digits, with dots between.
    const std::string shortHex = wHex.substr(0, 6) + "..." + wHex.substr(36);
    EXPECT_STREQ(CertificateListCell(2, 3, cell, s), shortHex.c_str());
    cell[0] = 0;
    EXPECT_STREQ(CertificateListCell(2, 5, cell, s), "exportable");
    // Column -1 is not text for the user but the row's grey mark: "0" for a usable key, "1" for
    // the one that is not usable.
    EXPECT_STREQ(CertificateListCell(2, -1, cell, s), "0");
    // The order of a and b within My is not assumed: b is looked for in row 0 and otherwise taken
    // to be row 1.
    const int bRow = strstr(CertificateListCell(0, 1, cell, s), "b.example.test") ? 0 : 1;
    cell[0] = 0;
    EXPECT_STREQ(CertificateListCell(bRow, 5, cell, s), "in place");
    EXPECT_STREQ(CertificateListCell(bRow, -1, cell, s), "0");
    EXPECT_TRUE(h.ShowsText("Chosen: none - select a certificate in the list.")) << h.VisibleTexts();

    // Selecting the WebHosting row chooses it; the check loads it.
    // The list takes a click where the pointer already rests.
    h.Hover("sslcertstorelist/2,0");
    ASSERT_EQ(h.Click("sslcertstorelist/2,0"), 0) << h.VisibleTexts();
    h.Frames(2);
    // The choice is kept as location, store and the full thumbprint, not the shortened one from
    // the list, so it can be found again after the list is reloaded.
    EXPECT_EQ(std::string(s->storeCert), "LocalMachine\\WebHosting:" + wHex);
    ASSERT_EQ(h.Click("Check certificate##sslcertdlg"), 0);
    h.Frames(3);
    EXPECT_EQ(s->checkState, 2) << s->checkReport;
    EXPECT_TRUE(h.ShowsText("Certificate OK")) << h.VisibleTexts();

    // A non-exportable key of another provider: listed, greyed, selectable.
    AddToStore(data, "My", cng, "exportable=0\nprovider=cng\n");
    // The pair was added on disk after the list had been loaded, so the list has to be read again
    // to show it.
    ASSERT_EQ(h.Click("Refresh##sslcertstore"), 0);
    h.Frames(3);
    ASSERT_EQ(s->listCount, 4);
    // Found by name, as the new row may land anywhere among those of My. If it is missing, -1
    // stays and the ASSERT stops the test before the value is used as a row.
    int cngRow = -1;
    for (int i = 0; i < 4; i++) {
        cell[0] = 0;
        if (strstr(CertificateListCell(i, 1, cell, s), "cng.example.test")) cngRow = i;
    }
    ASSERT_GE(cngRow, 0);
    cell[0] = 0;
    EXPECT_STREQ(CertificateListCell(cngRow, 5, cell, s), "not usable");
    EXPECT_STREQ(CertificateListCell(cngRow, -1, cell, s), "1");

    // The chosen certificate's files removed: marked as not in the list.
    const std::string folder = data + "/certstore/LocalMachine/WebHosting/";
    // Both files go, while the choice in storeCert stays. After the refresh the dialog must keep
    // showing the choice, with the note that it is no longer listed.
    unlink((folder + wHex + ".pem").c_str());
    unlink((folder + wHex + ".key").c_str());
    ASSERT_EQ(h.Click("Refresh##sslcertstore"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText(" (not in the list - removed, or without a private key?)")) << h.VisibleTexts();
}

TEST_F(WebInterfacePage, StoreWithoutFolderOrWithManyPairs)
{
    ASSERT_EQ(h.Click("Change ...##sslcertsource"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Windows certificate store##sslsrc"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("No certificate with a private key was found in LocalMachine\\My or "
                            "LocalMachine\\WebHosting."))
        << h.VisibleTexts();
    // Store folders that do not exist count as an empty store, not as an error.
    EXPECT_EQ(s->listError[0], 0);

    // Each pair needs a certificate of its own: the file name is its digest.
    for (int i = 0; i < 70; i++) {
        // The empty san also covers certificates that have a common name and no alternative name.
        Pair q = MakeSelfSigned(tmp, "m" + std::to_string(i), "/CN=m" + std::to_string(i), "", "rsa:1024");
        AddToStore(h.folder().data, "My", q);
    }
    ASSERT_EQ(h.Click("Refresh##sslcertstore"), 0);
    h.Frames(3);
    // The list holds 64 rows at most: of the 70 pairs on disk, 6 are left out and the refresh
    // still works.
    EXPECT_EQ(s->listCount, 64);
}

// ---- the certificate request dialog ----

TEST_F(WebInterfacePage, RequestWritesVerifiableFilesAndNeverReplacesThem)
{
    const std::string out = h.folder().root + "/csr";
    CreateFolderPath(out.c_str(), 0700);
    OpenRequestDialog();
    // A space, a slash and a colon cannot all go into a file name as they are. The files must be
    // named a_b_c_d, while the request itself keeps the domain as typed.
    FillSubject("a b/c:d", "Support");
    ASSERT_EQ(h.Select("##csr_country", 3), 0) << h.VisibleTexts();
    ASSERT_TRUE(h.ShowsText("Algeria [DZ]")) << h.VisibleTexts();
    // Queued before the click, because the folder is asked for while Create is being handled.
    h.QueuePickerAnswer(out);
    ASSERT_EQ(h.Click("Create##csr"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("CSR file written to")) << h.VisibleTexts();
    const std::string base = out + "/" + Today() + "_a_b_c_d";
    ASSERT_TRUE(Exists(base + ".csr"));
    ASSERT_TRUE(Exists(base + ".key"));
    // The key is written without a pass phrase, so its mode must keep other users from reading it.
    EXPECT_EQ(FileMode(base + ".key"), 0600);
    std::string text;
    // -verify checks the request's signature against the public key inside it. RFC2253 prints the
    // subject from the last part to the first, so C, printed last, is the first part in the
    // request.
    ASSERT_EQ(Openssl({"req", "-in", base + ".csr", "-verify", "-noout", "-subject", "-nameopt", "RFC2253"}, &text), 0)
        << text;
    EXPECT_NE(text.find("CN=a b/c:d"), std::string::npos) << text;
    EXPECT_NE(text.find("OU=Support,O=Example Ltd,L=Leeds,ST=West Yorkshire,C=DZ"), std::string::npos) << text;
    std::string keyModulus, csrModulus;
    Openssl({"rsa", "-in", base + ".key", "-noout", "-modulus"}, &keyModulus);
    Openssl({"req", "-in", base + ".csr", "-noout", "-modulus"}, &csrModulus);
    // Equal moduli prove that the .key file is the private half of the key in the .csr.
    EXPECT_EQ(keyModulus, csrModulus);
    // After success, Ok closes the message and the request dialog with it. After the empty-field
    // message, tested further down, the dialog stays open.
    ASSERT_EQ(h.Click("Ok"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_FALSE(h.ShowsText("Send only the CSR to your certificate authority")) << h.VisibleTexts();

    // The same domain again the same day: "_2" files, the first pair untouched;
    // "Use the new private key" takes the new key and clears the check.
    const std::string firstKey = ReadFileText(base + ".key");
    const std::string firstCsr = ReadFileText(base + ".csr");
    // Both are set to values that the step must change, so the zeros expected below can come from
    // nothing but the new key being taken.
    s->certSource = 1;
    s->checkState = 2;
    OpenRequestDialog();
    FillSubject("a b/c:d", "Support");
    ASSERT_EQ(h.Click("Use the new private key for HTTPS (fills Private key file)"), 0);
    h.QueuePickerAnswer(out);
    ASSERT_EQ(h.Click("Create##csr"), 0);
    h.Frames(3);
    ASSERT_TRUE(Exists(base + "_2.csr")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText((base + "_2.key").c_str())) << h.VisibleTexts();
    EXPECT_EQ(ReadFileText(base + ".key"), firstKey);
    EXPECT_EQ(ReadFileText(base + ".csr"), firstCsr);
    EXPECT_EQ(std::string(m->general.keyFile), base + "_2.key");
    EXPECT_EQ(s->certSource, 0);
    EXPECT_EQ(s->checkState, 0);
    ASSERT_EQ(h.Click("Ok"), 0);
    h.Frames(3);
}

TEST_F(WebInterfacePage, RequestWithEmptyDepartmentAsksForTheFolderFirst)
{
    const std::string out = h.folder().root + "/csr";
    CreateFolderPath(out.c_str(), 0700);
    OpenRequestDialog();
    // The department is the one text field left empty.
    FillSubject("support.example.test", "");
    // Cancelled folder: nothing at all.
    h.QueuePickerAnswer("");
    ASSERT_EQ(h.Click("Create##csr"), 0);
    h.Frames(3);
    EXPECT_FALSE(h.ShowsText("Some CSR fields are empty")) << h.VisibleTexts();
    h.QueuePickerAnswer(out);
    ASSERT_EQ(h.Click("Create##csr"), 0);
    h.Frames(3);
    // The empty field is reported once a folder has been chosen. The self-signed dialog works the
    // other way round and checks its fields before it asks for a folder.
    EXPECT_TRUE(h.ShowsText("Could not create CSR because some CSR fields are empty")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Ok"), 0);
    h.Frames(3);
    // The field box leaves the dialog open.
    EXPECT_TRUE(h.ShowsText("Send only the CSR to your certificate authority")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Cancel##csr"), 0);
    h.Frames(3);
    EXPECT_FALSE(h.ShowsText("Send only the CSR to your certificate authority"));
}

// ---- the self-signed dialog ----

TEST_F(WebInterfacePage, SelfSignedChecksFieldsFolderLengthAndNeverReplacesTheLoadersFile)
{
    OpenSelfSignedDialog();
    // Empty fields: the box at once, no folder asked (the queued answer stays
    // for the next picker).
    ASSERT_EQ(h.Click("Create##cert"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Could not create Certificate because some fields are empty")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Ok"), 0);
    h.Frames(2);

    FillSubject("selfsigned.example.test", "Support");
    // 295 characters refused, 294 accepted.
    std::string deep = h.folder().root;
    while (deep.size() < 294) deep += "/" + std::string(std::min<size_t>(40, 293 - deep.size()), 'x');
    // The loop before this adds a slash and up to 40 letters per round and ends at exactly 294.
    // From 250 it goes to 291, then adds a slash and 2 letters. The length has to be exact because
    // the limit is tested to the character.
    deep.resize(294);
    // From 293 the last round adds a slash alone. Were it left, the "z" added below would name a
    // folder inside this one instead of a neighbour with a name one character longer.
    if (deep.back() == '/') deep.back() = 'y';
    ASSERT_EQ(CreateFolderPath(deep.c_str(), 0700), 0);
    const std::string tooDeep = deep + "z";
    // The folder really exists, so the refusal below can come from nothing but its length.
    ASSERT_EQ(CreateFolderPath(tooDeep.c_str(), 0700), 0);
    h.QueuePickerAnswer(tooDeep);
    ASSERT_EQ(h.Click("Create##cert"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("The selected folder's path is too long for the certificate file.")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Ok"), 0);
    h.Frames(2);
    h.QueuePickerAnswer(deep);
    ASSERT_EQ(h.Click("Create##cert"), 0);
    h.Frames(3);
    const std::string deepFile = deep + "/sslcert_selfsigned_" + Today() + ".pem";
    EXPECT_TRUE(Exists(deepFile)) << h.VisibleTexts();
    // The .pem holds the private key together with the certificate, as the check at the end of
    // this test passes with no key file set, so it needs the same mode as a key file.
    EXPECT_EQ(FileMode(deepFile), 0600);
    // No: nothing changes.
    const std::string certBefore = m->general.certFile;
    ASSERT_EQ(h.Click("NO"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_EQ(std::string(m->general.certFile), certBefore);

    // The loader's default certificate of today stays as it is; Yes takes the new file.
    const std::string certs = h.folder().data + "/certs";
    CreateFolderPath(certs.c_str(), 0750);
    const std::string loaders = certs + "/sslcert_selfsigned_" + Today() + ".pem";
    // Stands in for the loader's file if the loader has not made one today. Either way the name
    // the dialog would pick first is taken.
    if (!Exists(loaders)) WriteFileText(loaders, "the loader's certificate\n", 0600);
    const std::string before = ReadFileText(loaders);
    OpenSelfSignedDialog();
    FillSubject("selfsigned.example.test", "Support");
    h.QueuePickerAnswer(certs);
    ASSERT_EQ(h.Click("Create##cert"), 0);
    h.Frames(3);
    const std::string second = certs + "/sslcert_selfsigned_" + Today() + "_2.pem";
    ASSERT_TRUE(Exists(second)) << h.VisibleTexts();
    EXPECT_EQ(ReadFileText(loaders), before);
    // Old values are planted while the question is still on screen, so it must be the Yes that
    // clears them. The old key and chain belong to another certificate and must not stay beside
    // the new file.
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "/old.key");
    snprintf(s->chainFile, sizeof s->chainFile, "/old-chain.pem");
    s->certSource = 1;
    ASSERT_EQ(h.Click("YES"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_EQ(std::string(m->general.certFile), second);
    EXPECT_EQ(m->general.keyFile[0], 0);
    EXPECT_EQ(s->chainFile[0], 0);
    EXPECT_EQ(s->certSource, 0);
    CheckOnTab();
    EXPECT_EQ(s->checkState, 2) << s->checkReport;
    // Being self-signed is mentioned in the report but does not turn the result into a problem.
    EXPECT_NE(strstr(s->checkReport, "self-signed"), nullptr) << s->checkReport;
}

// ---- import ----

TEST_F(WebInterfacePage, ImportFillsFieldsOrReportsAndResets)
{
    const std::string csr = tmp + "/in.csr";
    ASSERT_EQ(Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp + "/in.key", "-out", csr, "-subj",
                       "/C=DE/ST=Bayern/L=Munich/O=Beispiel GmbH/OU=IT/CN=import.example.test"}),
              0);
    // The country is in lower case here and must still be found as GB, at index 233.
    Pair gb = MakeSelfSigned(tmp, "gb", "/C=gb/ST=Kent/L=Dover/O=Cliffs/OU=Ops/CN=gb.example.test", "");
    Pair xx = MakeSelfSigned(tmp, "xx", "/C=XX/ST=S/L=L/O=O/OU=U/CN=xx.example.test", "");
    const std::string jpeg = tmp + "/photo.jpg";
    // The length is given because the text contains zero bytes; without it the string would end
    // after the first four.
    WriteFileText(jpeg, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(64, '\x01'));

    OpenRequestDialog();
    // country is the index expected in the list after the import. box is the error text, or null
    // when the import must succeed.
    struct Case {
        std::string file;
        int country;
        const char* domain;
        const char* box;
    } cases[] = {
        {csr, FindCountryByCode("DE"), "import.example.test", nullptr},
        {gb.cert, 233, "gb.example.test", nullptr},
        {xx.cert, 0, "xx.example.test", nullptr},
        {jpeg, HV_COUNTRY_DEFAULT_INDEX, "", "Could not parse CSR or Certificate file!"},
        {tmp + "/gone.csr", HV_COUNTRY_DEFAULT_INDEX, "", "Could not open CSR or Certificate file!"},
    };
    // Ties the bare 233 in the table above to its country, so a changed list fails here and not in
    // a puzzling way below.
    ASSERT_STREQ(CountryList()[233].name, "United Kingdom");
    // The order matters: the photo comes after three good imports, so the empty fields and the
    // default country can be seen to be a reset and not just the starting state.
    for (const Case& c : cases) {
        h.QueuePickerAnswer(c.file);
        ASSERT_EQ(h.Click("Import subject details..."), 0) << h.VisibleTexts();
        h.Frames(3);
        if (c.box) {
            EXPECT_TRUE(h.ShowsText(c.box)) << c.file << "\n" << h.VisibleTexts();
            ASSERT_EQ(h.Click("Ok"), 0);
            h.Frames(2);
            EXPECT_FALSE(h.ShowsText(".example.test")) << h.VisibleTexts();
        } else {
            EXPECT_TRUE(h.ShowsText(c.domain)) << c.file << "\n" << h.VisibleTexts();
        }
        // The country field shows the name followed by the code in brackets. Matching up to the
        // bracket keeps a name from passing as the start of a longer one.
        const std::string preview = std::string(CountryList()[c.country].name) + " [";
        EXPECT_TRUE(h.ShowsText(preview.c_str())) << c.file << "\n" << h.VisibleTexts();
    }
    ASSERT_EQ(h.Click("Cancel##csr"), 0);
    h.Frames(2);
}

// ---- where the pickers start ----

struct StartRecorder {
    std::vector<std::string> starts;
    // Notes where the picker would start, with "(none)" for a null start, and returns an empty
    // result, which these tests use as a cancelled choice. It is static because FilePicker takes
    // plain functions and hands the object back as self.
    static int Folder(void* self, const char*, const char* start, char* result)
    {
        static_cast<StartRecorder*>(self)->starts.push_back(start ? start : "(none)");
        result[0] = 0;
        return 0;
    }
    // Goes through Folder, so file and folder pickers land in one list in the order they were
    // opened.
    static int File(void* self, const char*, const char* start, const std::vector<FileFilterPair>&, char* result)
    {
        return Folder(self, nullptr, start, result);
    }
};

TEST_F(WebInterfacePage, PickersStartInTheSettingsFoldersOrTheDataCertsFolder)
{
    StartRecorder recorder;
    const FilePicker picker = {&recorder, StartRecorder::Folder, StartRecorder::File};
    SetFilePickerOverride(&picker);
    const std::string fresh = h.folder().root + "/fresh-data";
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::string oldData = getenv("HELVN_APPDATA") ? getenv("HELVN_APPDATA") : "";
    // Points the data folder at a path that does not exist yet, so the certs folder found below
    // must have been made by the dialog.
    setenv("HELVN_APPDATA", fresh.c_str(), 1);
    m->general.certFile[0] = 0;
    m->general.keyFile[0] = 0;

    // No certificate file: <data>/certs, created 0750.
    OpenRequestDialog();
    FillSubject("support.example.test", "Support");
    ASSERT_EQ(h.Click("Create##csr"), 0);
    // Each click adds one start at once, with no frames between. The empty answer leaves the
    // dialog open, so the next click can follow. Checking the size first keeps the index below in
    // range.
    ASSERT_EQ(recorder.starts.size(), 1u);
    EXPECT_EQ(recorder.starts[0], fresh + "/certs");
    EXPECT_EQ(FileMode(fresh + "/certs"), 0750);
    setenv("HELVN_APPDATA", oldData.c_str(), 1);

    // The certificate file's folder; an import starts in the key's folder first.
    snprintf(m->general.certFile, sizeof m->general.certFile, "/srv/tls/site/cert.pem");
    // Nothing here creates the /srv paths: the start folder is expected to come from the text of
    // the setting.
    ASSERT_EQ(h.Click("Create##csr"), 0);
    ASSERT_EQ(h.Click("Import subject details..."), 0);
    snprintf(m->general.keyFile, sizeof m->general.keyFile, "/srv/keys/site.key");
    ASSERT_EQ(h.Click("Import subject details..."), 0);
    // One start from the empty settings, one from this Create and two from the imports, the first
    // without a key file and the second with one.
    ASSERT_EQ(recorder.starts.size(), 4u);
    EXPECT_EQ(recorder.starts[1], "/srv/tls/site");
    EXPECT_EQ(recorder.starts[2], "/srv/tls/site");
    EXPECT_EQ(recorder.starts[3], "/srv/keys");
    ASSERT_EQ(h.Click("Cancel##csr"), 0);
    h.Frames(2);

    // A file row starts in its own folder, or the certificate file's when empty.
    ASSERT_EQ(h.Click("Change ...##sslcertsource"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Browse ...##sslchainfile"), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Browse ...##sslkeyfile"), 0);
    ASSERT_EQ(recorder.starts.size(), 6u);
    EXPECT_EQ(recorder.starts[4], "/srv/tls/site");
    EXPECT_EQ(recorder.starts[5], "/srv/keys");
    ASSERT_EQ(h.Click("Close##sslcertdlg"), 0);
    // The picker and its recorder are locals of this test, so the override is taken back before
    // they go out of scope.
    SetFilePickerOverride(nullptr);
}

// ---- address pickers and ports ----

TEST_F(WebInterfacePage, AddressPickersAndPortClash)
{
    m->general.httpOn = true;
    m->general.httpAddr[0] = 0;
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("All IP Addresses")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Select ...##selhttp"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Save##ipsel_http"), 0) << h.VisibleTexts();
    h.Frames(2);
    // Save without a change writes the words shown for the empty address into the setting, which
    // was empty until then.
    EXPECT_STREQ(m->general.httpAddr, "All IP Addresses");

    ASSERT_EQ(h.Click("Select ...##selhttp"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Type("##ip_customsel", "10.0.0.5"), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Save##ipsel_http"), 0);
    h.Frames(2);
    EXPECT_STREQ(m->general.httpAddr, "10.0.0.5");
    // Until now just the model had changed. Saving must carry the address into the session's
    // config and into the file on disk, and the two checks below look at each.
    ASSERT_EQ(m->SaveGeneralSettings(), 0);
    EXPECT_STREQ(h.session()->config.httpaddr.CStr(), "10.0.0.5");
    EXPECT_NE(ReadFileText(h.session()->config.cnfpath.CStr()).find("10.0.0.5"), std::string::npos);

    // Cancel keeps the address.
    ASSERT_EQ(h.Click("Select ...##selhttps"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Type("##ip_customsel_https", "10.9.9.9"), 0);
    ASSERT_EQ(h.Click("Cancel##ipsel_https"), 0);
    h.Frames(2);
    // The typed address was held by the picker alone, so Cancel leaves nothing to undo in the
    // model.
    EXPECT_STRNE(m->general.httpsAddr, "10.9.9.9");

    // Both servers are on here, HTTPS from SetUp and HTTP from the start of this test, so one port
    // for both is a real clash.
    m->general.httpPort = 8080;
    m->general.httpsPort = 8080;
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("HTTPS and HTTP cannot share port 8080 - the web server would not start."))
        << h.VisibleTexts();
}

}  // namespace
