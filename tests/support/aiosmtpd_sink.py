"""An independent SMTP server for interoperability tests (Debian's python3-aiosmtpd).

Usage: aiosmtpd_sink.py MODE CERT KEY OUTFILE, MODE one of smtps, starttls.
Prints "READY <port>" once listening, appends one JSON line per received message to
OUTFILE, and exits when its standard input closes.
"""
import base64
import json
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def main():
    mode, cert, key, outfile = sys.argv[1:5]
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            auth = session.auth_data
            rec = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "content": base64.b64encode(envelope.original_content or envelope.content).decode(),
                "tls": bool(session.ssl) or server.transport.get_extra_info("ssl_object") is not None,
                "login": auth.login.decode() if auth is not None else None,
                "password": auth.password.decode() if auth is not None else None,
            }
            with open(outfile, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec) + "\n")
            return "250 OK stored"

    def authenticator(server, session, envelope, mechanism, auth_data):
        return AuthResult(success=True, auth_data=auth_data)

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()

    kwargs = dict(hostname="127.0.0.1", port=port, enable_SMTPUTF8=True, authenticator=authenticator)
    if mode == "smtps":
        # aiosmtpd counts only STARTTLS as encryption for AUTH; an SMTPS session is encrypted too.
        controller = Controller(Handler(), ssl_context=ctx, server_hostname="localhost",
                                auth_require_tls=False, **kwargs)
    else:
        controller = Controller(Handler(), tls_context=ctx, require_starttls=True,
                                auth_require_tls=True, **kwargs)
    controller.start()
    print("READY %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
