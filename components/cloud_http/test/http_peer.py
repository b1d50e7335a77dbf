#!/usr/bin/env python3
"""Raw HTTP/1.1 peer for the HTTP client tests: serves well-formed and broken answers by path.

Usage: http_peer.py PORTFILE [--tls CERT KEY] [--answer FILE] [--port N]. Listens on 127.0.0.1
(a free port unless --port; written to PORTFILE) and serves
keep-alive connections until killed. The request path chooses the answer:
  /echo          200, the request exactly as received (head and body) as a sized body
  /cl/N          200 with N bytes of 'a'..'z' (Content-Length)
  /chunked/N     200 with the same N bytes in chunks of 1000 (chunked coding)
  /file[?q]      a 20000-byte file honouring Range (206, Accept-Ranges: bytes); q: ar=none gives
                 Accept-Ranges: none, plain=1 answers 200 whole without Accept-Ranges, empty=1
                 answers 200 with Content-Length 0
  /early_cl      head for 100 bytes, 10 bytes, then close
  /early_chunked one chunk of 10 of announced 100, then close
  /malformed     a head that is not HTTP
  /nohead        closes without answering
  /close         200 "ok" with "Connection: close", then close
  /idle_close    200 "ok", then the server closes the connection 100 ms later
  /until_close   an HTTP/1.0 answer without length, ended by the close
  /slow/MS       200 "ok" after MS milliseconds
  /body/TEXT     200 with TEXT (URL-decoded) as a sized body
  /big_chunked/N 200 with N bytes streamed in chunks of 65536 (chunked coding)
  /big_cl/N      head for N bytes (any size), then the bytes streamed until the client goes
  /trickle/MS    head for 100 bytes, then one byte every MS milliseconds
  /trickle_head/MS  the head of a 2-byte answer, one byte every MS milliseconds
  /stats         {"conns": connections that carried anything but /stats}
  /v1/url_config, /v2/url_config, /v1/dns_query, /device/dns_query
                 200 with the text of the --answer file (read at each request)
With --tls the listener speaks TLS 1.2 with the certificate and key given.
"""
import socket
import sys
import threading
import time
import urllib.parse

FILE = bytes((i * 7 + 3) % 251 for i in range(20000))
conns = 0
lock = threading.Lock()


def pattern(n):
    return bytes(ord('a') + i % 26 for i in range(n))


def read_request(f):
    raw = b''
    line = f.readline()
    if not line:
        return None, None
    raw += line
    headers = {}
    while True:
        h = f.readline()
        if not h:
            return None, None
        raw += h
        if h in (b'\r\n', b'\n'):
            break
        k, _, v = h.decode('latin-1').partition(':')
        headers[k.strip().lower()] = v.strip()
    if headers.get('transfer-encoding', '').lower() == 'chunked':
        while True:
            size_line = f.readline()
            raw += size_line
            n = int(size_line.strip() or b'0', 16)
            data = f.read(n + 2)
            raw += data
            if n == 0:
                break
    elif 'content-length' in headers:
        raw += f.read(int(headers['content-length']))
    parts = line.decode('latin-1').split(' ')
    return (parts[1] if len(parts) > 1 else '/', headers), raw


def answer(status, body, extra=b'', close=False):
    head = b'HTTP/1.1 %s\r\nContent-Length: %d\r\n' % (status, len(body)) + extra
    if close:
        head += b'Connection: close\r\n'
    return head + b'\r\n' + body


def serve(sock):
    global conns
    counted = False
    f = sock.makefile('rb')
    try:
        while True:
            req, raw = read_request(f)
            if req is None:
                return
            path, headers = req
            if not path.startswith('/stats') and not counted:
                counted = True
                with lock:
                    conns += 1
            url = urllib.parse.urlsplit(path)
            q = urllib.parse.parse_qs(url.query)
            p = url.path
            if p == '/echo':
                sock.sendall(answer(b'200 OK', raw))
            elif p.startswith('/cl/'):
                sock.sendall(answer(b'200 OK', pattern(int(p[4:]))))
            elif p.startswith('/chunked/'):
                body = pattern(int(p[9:]))
                out = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                for i in range(0, len(body), 1000):
                    c = body[i:i + 1000]
                    out += b'%x\r\n' % len(c) + c + b'\r\n'
                sock.sendall(out + b'0\r\n\r\n')
            elif p == '/file':
                if 'empty' in q:
                    sock.sendall(answer(b'200 OK', b''))
                elif 'plain' in q:
                    sock.sendall(answer(b'200 OK', FILE))
                else:
                    ar = b'none' if q.get('ar') == ['none'] else b'bytes'
                    rng = headers.get('range', '')
                    if rng.startswith('bytes='):
                        a, _, b = rng[6:].partition('-')
                        a, b = int(a), min(int(b), len(FILE) - 1)
                        sock.sendall(answer(b'206 Partial Content', FILE[a:b + 1],
                                            b'Accept-Ranges: ' + ar + b'\r\n' +
                                            b'Content-Range: bytes %d-%d/%d\r\n' % (a, b, len(FILE))))
                    else:
                        sock.sendall(answer(b'200 OK', FILE, b'Accept-Ranges: ' + ar + b'\r\n'))
            elif p == '/early_cl':
                sock.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n' + pattern(10))
                return
            elif p == '/early_chunked':
                sock.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n' + pattern(10))
                return
            elif p == '/malformed':
                sock.sendall(b'HTTQ/9 two hundred\r\n\x01\x02 garbage\r\n\r\n')
                return
            elif p == '/nohead':
                return
            elif p == '/close':
                sock.sendall(answer(b'200 OK', b'ok', close=True))
                return
            elif p == '/until_close':
                sock.sendall(b'HTTP/1.0 200 OK\r\n\r\nall of it')
                return
            elif p == '/idle_close':
                sock.sendall(answer(b'200 OK', b'ok'))
                time.sleep(0.1)
                return
            elif p.startswith('/slow/'):
                time.sleep(int(p[6:]) / 1000.0)
                sock.sendall(answer(b'200 OK', b'ok'))
            elif p.startswith('/big_chunked/'):
                left = int(p[13:])
                sock.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
                piece = pattern(65536)
                while left > 0:
                    c = piece[:min(left, len(piece))]
                    sock.sendall(b'%x\r\n' % len(c) + c + b'\r\n')
                    left -= len(c)
                sock.sendall(b'0\r\n\r\n')
            elif p.startswith('/big_cl/'):
                left = int(p[8:])
                sock.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % left)
                piece = pattern(65536)
                while left > 0:
                    sock.sendall(piece[:min(left, len(piece))])
                    left -= len(piece)
            elif p.startswith('/trickle/'):
                sock.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n')
                for b in pattern(100):
                    time.sleep(int(p[9:]) / 1000.0)
                    sock.sendall(bytes([b]))
            elif p.startswith('/trickle_head/'):
                for b in answer(b'200 OK', b'ok'):
                    time.sleep(int(p[14:]) / 1000.0)
                    sock.sendall(bytes([b]))
            elif p.startswith('/body/'):
                sock.sendall(answer(b'200 OK', urllib.parse.unquote(p[6:]).encode()))
            elif p in ('/v1/url_config', '/v2/url_config', '/v1/dns_query', '/device/dns_query') and ANSWER:
                with open(ANSWER, 'rb') as af:
                    sock.sendall(answer(b'200 OK', af.read()))
            elif p == '/stats':
                with lock:
                    n = conns
                sock.sendall(answer(b'200 OK', b'{"conns":%d}' % n))
            else:
                sock.sendall(answer(b'404 Not Found', b''))
    except (OSError, ValueError):
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


ANSWER = None


def main():
    global ANSWER
    args = sys.argv[2:]
    ctx = None
    port = 0
    while args:
        if args[0] == '--tls':
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args[1], args[2])
            args = args[3:]
        elif args[0] == '--port':
            port = int(args[1])
            args = args[2:]
        elif args[0] == '--answer':
            ANSWER = args[1]
            args = args[2:]
        else:
            args = args[1:]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', port))
    srv.listen(64)
    with open(sys.argv[1] + '.tmp', 'w') as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(sys.argv[1] + '.tmp', sys.argv[1])
    while True:
        s, _ = srv.accept()
        threading.Thread(target=serve_tls if ctx else serve, args=((s, ctx) if ctx else (s,)),
                         daemon=True).start()


def serve_tls(s, ctx):
    try:
        s.settimeout(10)
        t = ctx.wrap_socket(s, server_side=True)
        t.settimeout(None)
    except (OSError, ValueError):
        s.close()
        return
    serve(t)


if __name__ == '__main__':
    main()
