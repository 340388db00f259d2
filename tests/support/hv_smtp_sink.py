#!/usr/bin/python3
# hv_smtp_sink.py - an SMTP sink for tests: accepts every message and writes
# its envelope (msg-N.env: "MAIL FROM:<a>" and one "RCPT TO:<b>" per line)
# and its DATA bytes (msg-N.eml) into a folder, and one line per event into
# sink.log there (CONNECT, AUTH with the login name and the outcome).
# Modes: starttls (STARTTLS offered, AUTH only after it), tls (implicit TLS,
# where the session is encrypted from the start), plain (no TLS at all, AUTH
# in the clear). --refuse makes it answer one step with a refusal (mail: MAIL
# FROM 550, rcpt: every RCPT TO 550, data: DATA 554, storage: DATA 552);
# --auth-required answers MAIL FROM before AUTH with 530.
import argparse
import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--mode", choices=["starttls", "tls", "plain"], required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--refuse", choices=["none", "mail", "rcpt", "data", "storage"], default="none")
    ap.add_argument("--auth-required", action="store_true")
    args = ap.parse_args()

    log_path = os.path.join(args.folder, "sink.log")
    counter = [0]

    def log(line):
        with open(log_path, "a") as f:
            f.write(line + "\n")

    class Handler:
        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            if args.refuse == "mail":
                log("MAIL refused")
                return "550 5.7.1 sending not allowed"
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if args.refuse == "rcpt":
                log("RCPT refused")
                return "550 5.1.1 no such user"
            envelope.rcpt_tos.append(address)
            envelope.rcpt_options.extend(rcpt_options)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if args.refuse == "data":
                log("DATA refused")
                return "554 5.6.0 message refused"
            if args.refuse == "storage":
                log("DATA over quota")
                return "552 5.3.4 mailbox full"
            counter[0] += 1
            base = os.path.join(args.folder, "msg-%d" % counter[0])
            with open(base + ".tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(base + ".env", "w") as f:
                f.write("MAIL FROM:<%s>\n" % envelope.mail_from)
                for r in envelope.rcpt_tos:
                    f.write("RCPT TO:<%s>\n" % r)
            os.rename(base + ".tmp", base + ".eml")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode() if isinstance(auth_data, LoginPassword) else "?"
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user \
            and auth_data.password.decode() == args.password
        log("AUTH %s user=%s %s" % (mechanism, login, "ok" if ok else "refused"))
        # handled=False: the server itself answers 535 to a refusal.
        return AuthResult(success=ok, handled=False)

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    class LoggingSMTP(SMTP):
        def connection_made(self, transport):
            log("CONNECT")
            super().connection_made(transport)

    def factory():
        kwargs = dict(hostname="sink.test", authenticator=authenticator, auth_require_tls=args.mode == "starttls",
                      decode_data=False, auth_required=args.auth_required)
        if args.mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        return LoggingSMTP(Handler(), **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host=args.host, port=args.port, ssl=context if args.mode == "tls" else None))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    with open(os.path.join(args.folder, "ready"), "w") as f:
        f.write("ready\n")
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    sys.exit(main())
