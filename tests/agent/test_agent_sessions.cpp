// Sign-in, sessions and the request gate end to end: helvnd -console on SQLite
// with seeded agents, spoken to over HTTP with libcurl.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "platform/hv_named_objects.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_slapd_server.h"
#include "tests/support/hv_test_ca.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// Runs the real service for each test and checks it from outside: replies over HTTP, the audit
// log, the console trace and the rows in its database. A test starts the server, with extra
// configuration lines or SQL where needed, signs in through page 27 and carries the returned
// session id into its later requests. The id travels in a cookie by default and in the
// X-Helvn-Session header when wwwsescookie is 0. Steps within a test build on each other, since
// failures are counted, extensions are used up and sign-out ends the session. The directory,
// MariaDB and browser tests skip themselves when their programs are not installed.
TEST_F(AgentServer, GateSignInSessionExtensionAndSignOut)
{
    StartServer();
    // Paths and page ids, no session.
    for (const char* p : {"/agent", "/agentx"}) {
        // Any path that merely begins with /agent, such as /agentx, is redirected too, not only
        // the one that lacks its final slash.
        Reply r = Send(p);
        EXPECT_EQ(301, r.status) << p;
        EXPECT_EQ("/agent/", r.Header("Location")) << p;
    }
    // This body is the yardstick for the rest of the test: later checks compare whole replies with
    // it, so the sign-in page must come out byte for byte the same on every request.
    Reply signInPage = Send("/agent/");
    ASSERT_EQ(200, signInPage.status);
    for (const char* p : {"/agent/28", "/AGENT/28", "/agent/00028", "/agent/12345678901", "/agent/abc", "/agent/54"})
        EXPECT_EQ(signInPage.body, Send(p).body) << p;
    // Page 39 answers a lost session with a bare 401 and a fixed text instead of the sign-in page.
    // The Content-Length of 14 is the length of OMAUTH-EXPIRED.
    Reply expired = Send("/agent/39");
    EXPECT_EQ(401, expired.status);
    EXPECT_EQ("OMAUTH-EXPIRED", expired.body);
    EXPECT_EQ("text/plain; charset=utf-8", expired.Header("Content-Type"));
    EXPECT_EQ("no-store", expired.Header("Cache-Control"));
    EXPECT_EQ("nosniff", expired.Header("X-Content-Type-Options"));
    EXPECT_EQ("14", expired.Header("Content-Length"));

    // Sign-in: the path to go to and the session cookie.
    Reply in = Send("/agent/27", "user=ann@x.org&pass=secret123");
    EXPECT_EQ(200, in.status);
    EXPECT_EQ("/agent/28", in.body);
    std::string cookie = in.Header("Set-Cookie");
    // A search with rfind from position 0 is a starts-with test. It has to stop the test on
    // failure, because the id is cut out right behind the prefix helvn_ses=, which is 10
    // characters long.
    ASSERT_EQ(0u, cookie.rfind("helvn_ses=", 0)) << in.head;
    std::string id = cookie.substr(10, 40);
    EXPECT_EQ(cookie, "helvn_ses=" + id + "; HttpOnly; SameSite=Strict; Path=/agent");
    // Together with the exact comparison above, this pins the id to lower-case hexadecimal digits.
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ("text/plain; charset=utf-8", in.Header("Content-Type"));

    // The session travels in the cookie among others; a look-alike name does not count.
    Reply home = Send("/agent/28", "", {"Cookie: a=1; helvn_ses=\"" + id + "\""});
    EXPECT_NE(std::string::npos, home.body.find("Ann Lee")) << home.body.substr(0, 300);
    // The cookie's name must match in full. If the server searched the header for the bare text
    // helvn_ses=, the id behind xhelvn_ses= would be taken as a session.
    EXPECT_EQ(401, Send("/agent/39", "", {"Cookie: xhelvn_ses=" + id}).status);
    // Another browser gets no session from the id; the first keeps it.
    EXPECT_EQ(401, Send("/agent/51", "", {CookieOf(id), "User-Agent: other/2"}).status);
    // The same id is asked again with the first browser's User-Agent, which proves that the
    // refused request before it did not end the session.
    Reply status = Send("/agent/51", "", {CookieOf(id)});
    EXPECT_EQ("application/json", status.Header("Content-Type"));
    EXPECT_EQ(0u, status.body.find("{\"auth\":true,\"first\":\"Ann\",\"name\":\"Ann Lee\",\"initials\":\"AL\","
                                   "\"sessionsecsleft\":4320"))
        << status.body;  // 43,200 s less the few seconds since sign-in
    EXPECT_NE(std::string::npos, status.body.find("\"sessionextendsleft\":10}"));
    // Signed-in agents asking for a portal page get the sign-in page.
    EXPECT_EQ(signInPage.body, Send("/agent/45", "", {CookieOf(id)}).body);

    // Ten extensions, then nothing changes.
    Reply ext = Send("/agent/51", "act=extendsession", {CookieOf(id)});
    // The count starts at 10, so the first extension leaves 9. Nine more in the loop use up the
    // rest, and the call after the loop is the eleventh, which must still answer with 0 left and
    // log nothing.
    EXPECT_NE(std::string::npos, ext.body.find("\"sessionextendsleft\":9}")) << ext.body;
    for (int i = 0; i < 9; ++i) Send("/agent/51", "act=extendsession", {CookieOf(id)});
    ext = Send("/agent/51", "act=extendsession", {CookieOf(id)});
    EXPECT_NE(std::string::npos, ext.body.find("\"sessionextendsleft\":0}")) << ext.body;
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("AUDIT agent session extended by ann@x.org: extension 1 of 10"));
    EXPECT_NE(std::string::npos, log.find("AUDIT agent session extended by ann@x.org: extension 10 of 10"));
    EXPECT_EQ(std::string::npos, log.find("extension 11 of 10"));
    EXPECT_NE(std::string::npos, log.find("AUDIT agent sign-in by ann@x.org"));

    // Only a post signs out. A GET (an <img> on any page can send one) changes
    // nothing and is answered as the shell's page would be; a post from another
    // site is refused.
    Reply get = Send("/agent/29", "", {CookieOf(id)});
    EXPECT_EQ(200, get.status);
    // Comparing with page 28 under the same session shows that the GET was treated as a request
    // for the shell. The status check further down shows that the session outlived it.
    EXPECT_EQ(Send("/agent/28", "", {CookieOf(id)}).body, get.body);
    EXPECT_EQ("", get.Header("Set-Cookie"));
    EXPECT_EQ(signInPage.body, Send("/agent/29").body);
    // The last argument makes this a POST although its body is empty. The session cookie is valid,
    // so the foreign Origin header alone accounts for the 403.
    EXPECT_EQ(403, Send("/agent/29", "", {CookieOf(id), "Origin: http://evil.example"}, true).status);
    EXPECT_EQ(200, Send("/agent/51", "", {CookieOf(id)}).status);
    EXPECT_EQ(std::string::npos, Log().find("AUDIT agent sign-out"));

    // Sign-out clears the cookie and ends the session.
    Reply out = Send("/agent/29", "", {CookieOf(id)}, true);
    EXPECT_EQ(302, out.status);
    EXPECT_EQ("/agent/", out.Header("Location"));
    // A browser replaces a cookie only when name and path agree, so the clearing cookie repeats
    // Path=/agent. Max-Age=0 then makes the browser drop it.
    EXPECT_EQ("helvn_ses=; HttpOnly; SameSite=Strict; Path=/agent; Max-Age=0", out.Header("Set-Cookie"));
    // Sending the old id again shows that the session ended on the server and not just in the
    // browser's cookie.
    EXPECT_EQ(401, Send("/agent/39", "", {CookieOf(id)}).status);

    // Wrong password, inactive agent and unknown name all read the same.
    EXPECT_EQ("login-failed", Send("/agent/27", "user=ann@x.org&pass=wrong").body);
    EXPECT_EQ("login-failed", Send("/agent/27", "user=old@x.org&pass=secret123").body);
    EXPECT_EQ("login-failed", Send("/agent/27", "user=nobody@x.org&pass=secret123").body);
    EXPECT_EQ("login-failed", Send("/agent/27?user=ann@x.org&pass=secret123").body);  // not a POST
    log = Log();
    EXPECT_NE(std::string::npos, log.find("AUDIT failed sign-in attempt by an unknown name (12 characters)"));
    EXPECT_EQ(std::string::npos, log.find("nobody"));
}

TEST_F(AgentServer, LockoutAfterFiveFailuresAndTheQueryTokenInCookieMode)
{
    StartServer({"webformproxy = 127.0.0.1"});
    // Behind the configured proxy the cookie is Secure when the proxy says https.
    Reply viaProxy = Send("/agent/27", "user=ann@x.org&pass=secret123", {"X-Forwarded-Proto: HTTPS"});
    // The header value is sent in capitals, so this also checks that https is recognised in any
    // letter case.
    EXPECT_NE(std::string::npos, viaProxy.Header("Set-Cookie").find("; Path=/agent; Secure")) << viaProxy.head;
    Reply plain = Send("/agent/27", "user=ann@x.org&pass=secret123");
    EXPECT_EQ(std::string::npos, plain.Header("Set-Cookie").find("Secure")) << plain.head;
    // Four failures stay one short of the lockout.
    for (int i = 0; i < 4; ++i) EXPECT_EQ("login-failed", Send("/agent/27", "user=ANN@x.org&pass=bad").body);
    // The fifth attempt is still checked (and succeeds); success clears the count.
    std::string id = SignIn("ann@x.org", "secret123");
    ASSERT_FALSE(id.empty());
    // If the earlier four failures still counted, the first attempt here would be the fifth and
    // the second would already read login-locked. Five login-failed replies in a row therefore
    // prove that the successful sign-in reset the count.
    for (int i = 0; i < 5; ++i) EXPECT_EQ("login-failed", Send("/agent/27", "user=Ann@X.org&pass=bad").body);
    EXPECT_EQ("login-locked", Send("/agent/27", "user=ann@x.org&pass=secret123").body);
    EXPECT_NE(std::string::npos, Log().find("AUDIT login lockout by ann@x.org: too many failed sign-in attempts"));
    // U4: in cookie mode the query value is never a session carrier.
    EXPECT_EQ(401, Send("/agent/39?ses=" + id).status);
    // The same id works in the cookie, so the 401 before it comes from where the id was sent. It
    // also shows that a lockout leaves sessions already open alone.
    EXPECT_EQ(200, Send("/agent/51", "", {CookieOf(id)}).status);
}

TEST_F(AgentServer, HeaderModeAndTheRedactedTrace)
{
    StartServer({"wwwsescookie = 0"});
    Reply in = Send("/agent/27", "user=ann@x.org&pass=secret123");
    // In header mode the sign-in reply carries the id in its body, on a second line. The first
    // line with its line break is 10 characters, which is where the id is cut.
    ASSERT_EQ(0u, in.body.rfind("/agent/28\n", 0)) << in.body;
    std::string id = in.body.substr(10);
    EXPECT_EQ(40u, id.size());
    EXPECT_EQ("", in.Header("Set-Cookie"));
    // The shell is served without a session in header mode.
    Reply shell = Send("/agent/28");
    EXPECT_EQ(200, shell.status);
    EXPECT_NE(std::string::npos, shell.body.find("header")) << shell.body.substr(0, 200);
    EXPECT_NE(std::string::npos, Send("/agent/51", "", {"X-Helvn-Session: " + id}).body.find("\"auth\":true"));
    // The query value serves only a GET of the download pages; 39 is not one.
    EXPECT_EQ(401, Send("/agent/39?ses=" + id).status);
    EXPECT_EQ(401, Send("/agent/51?ses=" + id).status);
    std::string signInPage = Send("/agent/").body;
    // These checks only say that the session was accepted: the reply is neither the 401 nor the
    // sign-in page. What page 57 answers without further parameters is left open, and the body is
    // kept to compare with the cookie case below.
    Reply download = Send("/agent/57?ses=" + id);
    EXPECT_NE(401, download.status);
    EXPECT_NE(signInPage, download.body);
    EXPECT_EQ(signInPage, Send("/agent/57?ses=" + id, "", {}, true).body);  // a POST never uses it
    // A cookie never carries the session in header mode: one left from a cookie-mode sign-in neither
    // shadows the address's token nor signs in by itself.
    EXPECT_EQ(download.body, Send("/agent/57?ses=" + id, "", {"Cookie: helvn_ses=" + std::string(40, 'a')}).body);
    EXPECT_EQ(401, Send("/agent/51", "", {CookieOf(id)}).status);
    // A GET of the sign-out page is the shell's page; the post with the header ends the session.
    EXPECT_EQ(shell.body, Send("/agent/29").body);
    // Both requests carry the header, so a GET of page 29 has to match the shell with a session as
    // well as without one. The status request after it shows that the session is still open.
    EXPECT_EQ(Send("/agent/28", "", {"X-Helvn-Session: " + id}).body,
              Send("/agent/29", "", {"X-Helvn-Session: " + id}).body);
    EXPECT_EQ(200, Send("/agent/51", "", {"X-Helvn-Session: " + id}).status);
    EXPECT_EQ(302, Send("/agent/29", "", {"X-Helvn-Session: " + id}, true).status);
    EXPECT_EQ(401, Send("/agent/51", "", {"X-Helvn-Session: " + id}).status);

    // The console trace never shows a credential.
    Send("/agent/27?ses=" + id + "&pagekind=7", "user=ann@x.org&pass=PASSWORD-VALUE&note=plain",
         {"Cookie: helvn_ses=COOKIE-VALUE", "Authorization: Basic AUTH-VALUE", "Proxy-Authorization: PROXY-VALUE",
          "X-Api-Key: APIKEY-VALUE", "Referer: http://h/agent/?tok=REFERER-VALUE"});
    // The trace is written by the server process while the test goes on, so the test waits for a
    // line from this request before it reads the output. The field note is there to show that
    // harmless values stay readable, and plain has 5 characters.
    ASSERT_TRUE(proc->WaitForText(proc->Output(), "Post name value: note = plain (total char count: 5)"));
    std::string trace = hvtest::SlurpFile(proc->Output());
    // Every secret was sent in its own place with its own text, so a failure names the place that
    // leaked. The session id is searched for too, although it has been signed out by now.
    for (const char* secret :
         {"PASSWORD-VALUE", "COOKIE-VALUE", "AUTH-VALUE", "PROXY-VALUE", "APIKEY-VALUE", "REFERER-VALUE", id.c_str()})
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
    for (const char* line :
         {"Header name value: Cookie = <redacted>\n", "Header name value: Authorization = <redacted>\n",
          "Header name value: Proxy-Authorization = <redacted>\n", "Header name value: X-Api-Key = <redacted>\n",
          "Header name value: Referer = http://h/agent/?<redacted>\n", "Query key value: ses = <redacted>\n",
          "Query key value: pagekind = 7\n", "Post name value: pass = <redacted>\n",
          "Post name value: user = <redacted> (total char count: 9)\n"})
        EXPECT_NE(std::string::npos, trace.find(line)) << line;
}

TEST_F(AgentServer, MustChangePasswordGateAndChange)
{
    StartServer();
    std::string id = SignIn("max@x.org", "changeme1");
    ASSERT_FALSE(id.empty());
    const std::string fragment =
        "<div class=\"om-empty\" data-mustchange=\"1\">Please change your password before continuing.</div>";
    ASSERT_EQ(94u, fragment.size());
    // Until the password is changed, page 33 yields only this fragment. The shell, the status page
    // and the password form must keep working, or the agent could never get past the gate.
    EXPECT_EQ(fragment, Send("/agent/33", "", {CookieOf(id)}).body);
    EXPECT_NE(std::string::npos, Send("/agent/28", "", {CookieOf(id)}).body.find("Max"));
    EXPECT_NE(std::string::npos, Send("/agent/51", "", {CookieOf(id)}).body.find("\"auth\":true"));
    Reply form = Send("/agent/52", "", {CookieOf(id)});
    EXPECT_NE(std::string::npos, form.body.find("requires you to set a new password"));
    // A forced change must not offer a way out, so the form may not contain the data-pwcancel
    // element.
    EXPECT_EQ(std::string::npos, form.body.find("data-pwcancel"));

    // Each post breaks a single rule, so the message shows which check refused it. For example,
    // short7x matches its repeat and differs from the old password but has only 7 characters.
    struct Case {
        std::string post;
        std::string message;
    } cases[] = {
        {"currentpassword=changeme1&newpassword=short7x&newpassword2=short7x", "Your new password is too short."},
        {"currentpassword=changeme1&newpassword=longer-one&newpassword2=longer-two", "The new passwords do not match."},
        {"currentpassword=changeme1&newpassword=changeme1&newpassword2=changeme1",
         "Your new password must be different from your current password."},
        {"currentpassword=wrong-one&newpassword=brand-new-1&newpassword2=brand-new-1",
         "Your current password is incorrect."},
    };
    for (const Case& c : cases) {
        Reply r = Send("/agent/52", c.post, {CookieOf(id)});
        EXPECT_NE(std::string::npos, r.body.find("om-notice--err\" data-omnotice>" + c.message + "</div>"))
            << c.message << "\n"
            << r.body;
    }
    // The control panel holds the configuration-edit lock.
    setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
    // The lock is taken by the test process itself. HELVN_RUNDIR points it to the server's run
    // folder, as otherwise the two processes would not meet at the same lock.
    ConfigEditLock* lock = TryLockConfigEdit();
    ASSERT_NE(nullptr, lock);
    EXPECT_NE(
        std::string::npos,
        Send("/agent/52", "currentpassword=changeme1&newpassword=brand-new-1&newpassword2=brand-new-1", {CookieOf(id)})
            .body.find("The administrator is editing system settings right now."));
    // The lock has to go before the next post, which would otherwise get the same refusal. The
    // refused post changed nothing, so changeme1 is still the current password there.
    UnlockConfigEdit(lock);
    unsetenv("HELVN_RUNDIR");

    Reply done =
        Send("/agent/52", "currentpassword=changeme1&newpassword=brand-new-1&newpassword2=brand-new-1", {CookieOf(id)});
    EXPECT_EQ(279u, done.body.size());
    EXPECT_NE(std::string::npos, done.body.find("data-pwchanged=\"1\""));
    std::string stored = Value("SELECT password FROM helvn_s_solver WHERE sid = 2");
    // The stored form is the 6 characters of the $hvs1$ prefix and 80 more. VerifyPassword gets
    // only the part behind the prefix, and 11 is the length of brand-new-1.
    EXPECT_EQ(86u, stored.size());
    EXPECT_EQ(0u, stored.rfind("$hvs1$", 0));
    EXPECT_EQ(1, VerifyPassword("brand-new-1", 11, stored.c_str() + 6));
    // The change clears the flags as well, which is what opens the gate: page 33 no longer answers
    // with the fragment for the same session.
    EXPECT_EQ("0", Value("SELECT sflags FROM helvn_s_solver WHERE sid = 2"));
    EXPECT_NE(fragment, Send("/agent/33", "", {CookieOf(id)}).body);
    EXPECT_NE(std::string::npos, Log().find("AUDIT agent password change by max@x.org"));
    EXPECT_FALSE(SignIn("max@x.org", "brand-new-1").empty());
}

TEST_F(AgentServer, DirectoryAgentSignsInThroughSlapd)
{
    if (!hvtest::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed";
    hvtest::WebTempDir caDir;
    hvtest::TestCa ca;
    hvtest::TestCertificate cert;
    std::string error;
    ASSERT_TRUE(ca.Create(caDir.Path(), &error)) << error;
    std::string address = hvtest::PickLoopbackAddress({389, 636});
    // The server is configured with a bare IP address, so the certificate has to name that address
    // for the TLS host check to pass.
    ASSERT_TRUE(ca.Issue("ldap", "IP:" + address, false, &cert, &error)) << error;
    hvtest::SlapdServer slapd;
    hvtest::SlapdOptions options;
    options.address = address;
    options.certFile = cert.certFile;
    options.keyFile = cert.keyFile;
    // The entry's name is the login cn=alice, an @ sign and the configured suffix
    // hv.test,dc=hv,dc=test joined together. The login, the suffix and this dn have to change
    // together, or the bind finds no entry.
    options.ldif = "dn: cn=alice@hv.test,dc=hv,dc=test\nobjectClass: person\ncn: alice@hv.test\nsn: A\n"
                   "userPassword: alice-pw\n\n";
    ASSERT_TRUE(slapd.Start(options, &error)) << error;
    // OpenLDAP's client library reads this variable from its environment. The server inherits it
    // as a child process, so it must be set before StartServer and can be removed right after.
    setenv("LDAPTLS_CACERT", ca.CaFile().c_str(), 1);
    // slapd binds distinguished names only: login and suffix make the entry's name.
    StartServer({}, {"INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                     "password, displayorder, sflags, authsource) VALUES (20, 0, 0, 'Alice', 'Dir', '', 'cn=alice', "
                     "'', 20, 2, 1)",
                     "DELETE FROM helvn_s_authconf",
                     "INSERT INTO helvn_s_authconf (acid, adddate, isenabled, ldaphost, ldapport, usessl, upnsuffix) "
                     "VALUES (1, 0, 1, '" +
                         address + "', 0, 1, 'hv.test,dc=hv,dc=test')"});
    unsetenv("LDAPTLS_CACERT");
    // The name itself contains an equals sign, so the form reader must split user=cn=alice at the
    // first one only.
    EXPECT_EQ("/agent/28", Send("/agent/27", "user=cn=alice&pass=alice-pw").body);
    EXPECT_EQ("login-failed", Send("/agent/27", "user=cn=alice&pass=wrong").body);
    // Its directory form is not a sign-in name.
    EXPECT_EQ("login-failed", Send("/agent/27", "user=cn=alice@hv.test,dc=hv,dc=test&pass=alice-pw").body);
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("AUDIT agent sign-in by cn=alice"));
    EXPECT_NE(std::string::npos, log.find("AUDIT ad sign-in error by cn=alice: invalid credentials"));
    EXPECT_NE(std::string::npos, log.find("AUDIT failed sign-in attempt by cn=alice (typed as its directory name)"));
    // A directory agent never gets the must-change gate, whatever its flags.
    std::string id = SignIn("cn=alice", "alice-pw");
    ASSERT_FALSE(id.empty());
    EXPECT_NE(std::string::npos, Send("/agent/51", "", {CookieOf(id)}).body.find("\"auth\":true"));
    EXPECT_EQ(std::string::npos, Send("/agent/33", "", {CookieOf(id)}).body.find("data-mustchange"));
}

TEST_F(AgentServer, StoppedDatabaseAnswersServiceUnavailable)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    hvtest::MariaDbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // The fixture has to know the database server before StartServer runs, because that call sets
    // up the service's store.
    mariadb = &server;
    StartServer();
    // A sign-in that works first shows that the account is good, so the later refusal comes from
    // the stopped database.
    ASSERT_FALSE(SignIn("ann@x.org", "secret123").empty());
    ASSERT_TRUE(server.StopServer());
    Reply r = Send("/agent/27", "user=ann@x.org&pass=secret123");
    // An outage must not look like a wrong password: the status, the text and the Retry-After
    // header all differ from login-failed.
    EXPECT_EQ(503, r.status);
    EXPECT_EQ("login-dbunavailable", r.body);
    EXPECT_EQ("5", r.Header("Retry-After"));
    EXPECT_NE(std::string::npos,
              Log().find("AUDIT sign-in: agent 1 could not be checked against the database - sign-in refused"));
    // The database server is a local object and is gone once the test body returns, before
    // TearDown runs. The service is therefore stopped here and the fixture's pointer cleared.
    proc->Stop(SIGINT);
    proc.reset();
    mariadb = nullptr;
}

// The shell carries the organisation's branding of the session owner's store;
// a header-mode shell, which a page load brings without a session, that of the
// service's store.
TEST_F(AgentServer, ShellBrandingFromTheOwnersStore)
{
    // Header mode is needed because the shell is then served both with and without a session, and
    // the cases cover both.
    StartServer({"wwwsescookie = 0"});
    Reply in = Send("/agent/27", "user=ann@x.org&pass=secret123");
    ASSERT_EQ(0u, in.body.rfind("/agent/28\n", 0)) << in.body;
    std::string id = in.body.substr(10);
    // The top bar: the tile, then the organisation's name beside it, then the agent's initials.
    const std::string kTile =
        "<div class=\"om-brand-logo\" aria-hidden=\"true\"><img src=\"/brandlogo\" alt=\"\" /></div>";
    const std::string kNoTile = "";
    const std::string kCustomTheme =
        "themeprimary = '#1d4570', themeaccent = '#157a73', themebg = '#ffffff', svtheme = 'theme-custom'";
    // The set text goes into the UPDATE below, and the other fields say what the page must show.
    // With branding off, the expected header has a tile although logodata is cleared, and the
    // custom theme is ignored.
    struct Case {
        const char* name;
        std::string set;
        bool withSession;
        std::string title, tile, brand;
        bool customStyle;
    } cases[] = {
        {"branding on",
         "isenabled = 1, orgname = 'Acme Help', logodata = 'iVBO', logofiletype = 'image/png', " + kCustomTheme, true,
         "<title>Acme Help - Agent workspace</title>", kTile, "Acme Help", true},
        {"branding on without a logo", "isenabled = 1, orgname = 'Acme Help', logodata = '', " + kCustomTheme, true,
         "<title>Acme Help - Agent workspace</title>", kNoTile, "Acme Help", true},
        {"branding off", "isenabled = 0, orgname = 'Acme Help', logodata = '', " + kCustomTheme, true,
         "<title>Helvane - Agent workspace</title>", kTile, "Helvane", false},
        {"name with markup characters", "isenabled = 1, orgname = 'A<b>&\"''s', svtheme = 'theme-mist'", true,
         "<title>A&lt;b&gt;&amp;&quot;&#39;s - Agent workspace</title>", kTile, "A&lt;b&gt;&amp;&quot;&#39;s", false},
        {"no session: the service's branding", "isenabled = 1, orgname = 'Acme Help', " + kCustomTheme, false,
         "<title>Acme Help - Agent workspace</title>", kTile, "Acme Help", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults come first and the case's own assignments after them, because SQLite uses
        // the rightmost one when a column is set twice. Each case thus starts from the same logo
        // and theme, whatever ran before. The server is not restarted, so it must notice the
        // change by itself.
        Sql("UPDATE helvn_s_branding SET logodata = 'iVBO', logofiletype = 'image/png', svtheme = '', " + c.set);
        Reply shell = c.withSession ? Send("/agent/28", "", {"X-Helvn-Session: " + id}) : Send("/agent/28");
        ASSERT_EQ(200, shell.status);
        EXPECT_NE(std::string::npos, shell.body.find(c.title)) << shell.body.substr(0, 400);
        // The string is built as one piece to pin the order of tile, brand and agent name. It
        // stops right after the class of the name element, so what follows there is not checked.
        std::string bar = "<header class=\"om-top\"><span class=\"om-top-brandbox\">" + c.tile +
                          "<span class=\"om-top-brand\">" + c.brand + "</span></span><span class=\"om-top-name\"";
        EXPECT_NE(std::string::npos, shell.body.find(bar)) << shell.body.substr(0, 800);
        // The style block may appear only when branding is on and the theme is the custom one. The
        // colour in it is the themeprimary value of kCustomTheme.
        EXPECT_EQ(c.customStyle,
                  shell.body.find("<style>.sv-root.theme-custom{--hv-primary:#1d4570;") != std::string::npos);
        EXPECT_EQ(std::string::npos, shell.body.find("<b>"));
    }
}

// Debian's chromium through puppeteer-core under Node's test runner; skipped
// when either is missing (scripts/test installs both).
TEST_F(AgentServer, BrowserSignsInAndShowsTheWrongPasswordError)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    StartServer();
    std::string shots = hvtest::ScreenshotFolder();
    // The script learns the server's address from this environment entry, since the port is chosen
    // at run time.
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    EXPECT_EQ("", hvtest::RunBrowserScript("signin.test.mjs", {url}, dir.Path(), out));
    // This only tells that the script left its screenshot; the picture itself is not compared
    // here.
    EXPECT_EQ(0, stat((shots + "/agent-workspace.png").c_str(), &st));
}

TEST_F(AgentServer, BrowserShowsTheBrandedWorkspaceHeader)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    // A 32x32 PNG in the custom theme's primary colour.
    const std::string kLogo =
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR42mOQdS2gKWIYtWDUglELRi0YtWDUglELRi0YtW"
        "DUglELhooFAGp8SC7n9JrjAAAAAElFTkSuQmCC";
    // The organisation's name holds an ampersand, so the header shows it properly only if it is
    // escaped once and not twice.
    StartServer({}, {"UPDATE helvn_s_branding SET isenabled = 1, orgname = 'Acme & Co', logodata = '" + kLogo +
                     "', logofiletype = 'image/png', svtheme = 'theme-custom', themeprimary = '#1d4570', "
                     "themeaccent = '#157a73', themebg = '#ffffff'"});
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    EXPECT_EQ("", hvtest::RunBrowserScript("branding.test.mjs", {url}, dir.Path(), out));
    // The file name differs from that of the sign-in test, so neither screenshot can stand for the
    // other.
    EXPECT_EQ(0, stat((shots + "/agent-workspace-branded-header.png").c_str(), &st));
}

}  // namespace
