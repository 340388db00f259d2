#!/usr/bin/python3
# hv_fake_http.py - the fake HTTP(S) peer of the tests (AI provider, hook,
# webhook receiver): records every request's raw bytes as req-N.raw in its
# folder and answers by path:
#   /r/NAME     the file replies/NAME: first line the status, the rest the body
#   /slow/MS/NAME  the same answer as /r/NAME after MS milliseconds
#   /silent     reads the request, never answers
#   /hold       records the request, then holds the connection open
#   /trickle    a head announcing 100,000 bytes, then one byte every 200 ms
#   /big/N      status 200 with N bytes of 'x'
#   /redirect   status 302 with a Location header (to /r/moved), empty body
#   a path a line of the file "routes" names ("METHOD PREFIX NAME", the first
#               line whose method and path prefix match): the reply NAME
#   anything else: 200 "ok"
# A reply file's first line is the status, optionally followed by a mode:
#   late=MS  the head comes MS milliseconds late
#   stall    the head and half of the body, then nothing
#   cut      the head and half of the body, then the connection closes
# Optional TLS (--cert/--key; --tls11 offers TLS 1.1 only). Writes "ready"
# with the port once listening.
import argparse, os, socket, ssl, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("--host", required=True)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--folder", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--tls11", action="store_true")
a = ap.parse_args()

lock = threading.Lock()
counter = [0]
ctx = None
if a.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if a.tls11:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.load_cert_chain(a.cert, a.key)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return head + b"\r\n\r\n" + rest


def record(raw):
    with lock:
        counter[0] += 1
        n = counter[0]
        tmp = os.path.join(a.folder, "req-%d.tmp" % n)
        with open(tmp, "wb") as f:
            f.write(raw)
        os.rename(tmp, os.path.join(a.folder, "req-%d.raw" % n))


def answer(conn, status, body, mode=b""):
    head = b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))
    if mode.startswith(b"late="):
        time.sleep(int(mode[5:]) / 1000.0)
    if mode in (b"stall", b"cut"):
        conn.sendall(head + body[: len(body) // 2])
        if mode == b"stall":
            time.sleep(3600)
        return
    conn.sendall(head + body)


def reply_file(conn, name):
    with open(os.path.join(a.folder, "replies", os.path.basename(name)), "rb") as f:
        text = f.read()
    first, _, body = text.partition(b"\n")
    words = first.split()
    answer(conn, int(words[0]), body, words[1] if len(words) > 1 else b"")


def routed(method, path):
    try:
        with open(os.path.join(a.folder, "routes"), "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
    except OSError:
        return None
    for line in lines:
        words = line.split(" ")
        if len(words) == 3 and words[0] == method and path.startswith(words[1]):
            return words[2]
    return None


def serve(conn):
    try:
        if ctx:
            conn = ctx.wrap_socket(conn, server_side=True)
        raw = read_request(conn)
        if not raw:
            return
        path = raw.split(b" ", 2)[1].decode("latin-1") if raw.count(b" ") >= 2 else "/"
        method = raw.split(b" ", 1)[0].decode("latin-1")
        if path == "/silent":
            time.sleep(3600)
            return
        record(raw)
        if path == "/hold":
            time.sleep(3600)
        elif path == "/trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            for _ in range(100000):
                conn.sendall(b"t")
                time.sleep(0.2)
        elif path == "/redirect":
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /r/moved\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        elif path.startswith("/big/"):
            answer(conn, 200, b"x" * int(path[5:]))
        elif path.startswith("/slow/"):
            delay, _, rest = path[6:].partition("/")
            time.sleep(int(delay) / 1000.0)
            reply_file(conn, rest.split("?")[0])
        elif path.startswith("/r/"):
            reply_file(conn, path[3:].split("?")[0])
        elif routed(method, path):
            reply_file(conn, routed(method, path))
        else:
            answer(conn, 200, b"ok")
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((a.host, a.port))
s.listen(64)
os.makedirs(os.path.join(a.folder, "replies"), exist_ok=True)
with open(os.path.join(a.folder, "ready"), "w") as f:
    f.write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
