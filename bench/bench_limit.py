#!/usr/bin/env python3
"""The speed limit and a long pause, measured at the server's side.

    bench_limit.py WORK LAUNCHER [ROW...]

Publishes a 64 MiB client (16 files of 4 MiB; for the pause, 4 of 16 MiB,
which are continued from their kept bytes) below WORK, serves it with nginx
over HTTPS with HTTP/2, and puts a counting proxy in front of it per mirror:
every byte the server sends passes it and is counted per 100 ms. Rows:

  limit, one mirror:   --limit-rate 4M, the whole client from one mirror
  limit, two mirrors:  the same with a second mirror (the same files)
  pause 90 s:          --limit-rate 4M, the launcher stopped (SIGSTOP) 4 s
                       in for 90 s, then continued (SIGCONT)

For each: wall time, the largest one-second window after the first second,
the bytes the servers sent against the client's size, and for the pause the
bytes written to the game folder while the launcher was stopped. Naming rows
("one", "two", "pause") runs only those.
"""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_mirror  # noqa: E402

LIMIT = 4 * 1024 * 1024
SIZE = 64 * 1024 * 1024


class CountingProxy:
    """Forwards 127.0.0.1:port to `target`, counting the bytes sent back."""

    def __init__(self, target):
        self.target = target
        self.samples = []  # (time, bytes so far)
        self.total = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._client, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _client(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)
        # Small buffers on both sides, so that the count follows what the
        # client takes rather than what the proxy's own sockets hold.
        writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        up_writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)

        async def pipe(src, dst, count):
            try:
                while data := await src.read(65536):
                    if count:
                        self.total += len(data)
                        self.samples.append((time.monotonic(), self.total))
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer, False), pipe(up_reader, writer, True))


def largest_second(samples, start):
    """The most bytes in any one-second window that begins a second after `start`,
    and when that window began (seconds after `start`)."""
    best, at = 0, 0.0
    j = 0
    for i, (t, b) in enumerate(samples):
        if t < start + 1:
            continue
        while j < len(samples) and samples[j][0] <= t + 1:
            j += 1
        carried = samples[j - 1][1] - (samples[i - 1][1] if i else 0)
        if carried > best:
            best, at = carried, t - start
    return best, at


def bytes_below(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def main():
    work, launcher = sys.argv[1], os.path.abspath(sys.argv[2])
    wanted = sys.argv[3:] or ["one", "two", "pause"]
    www = os.path.join(work, "www")
    make_mirror.publish(os.path.join(www, "limit"), make_mirror.client_files(16, 4 * 1024 * 1024, 11, folders=2))
    # Files large enough that an interrupted one continues from its kept bytes.
    make_mirror.publish(os.path.join(www, "large"), make_mirror.client_files(4, 16 * 1024 * 1024, 12, folders=2))
    tls = os.path.join(work, "tls")
    os.makedirs(tls, exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench CA",
        "-keyout", f"{tls}/ca.key", "-out", f"{tls}/ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
        f"{tls}/server.key", "-out", f"{tls}/server.csr")
    with open(f"{tls}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", f"{tls}/server.csr", "-CA", f"{tls}/ca.pem", "-CAkey", f"{tls}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{tls}/ext.cnf", "-out", f"{tls}/server.pem")
    port = 20000 + os.getpid() % 20000
    ngx = os.path.join(work, "nginx")
    os.makedirs(ngx, exist_ok=True)
    with open(f"{ngx}/nginx.conf", "w") as f:
        f.write(f"""worker_processes 1; pid {ngx}/nginx.pid; error_log {ngx}/error.log warn;
events {{ worker_connections 1024; }}
http {{ access_log off; client_body_temp_path {ngx}/b; proxy_temp_path {ngx}/p; fastcgi_temp_path {ngx}/f;
  uwsgi_temp_path {ngx}/u; scgi_temp_path {ngx}/s; keepalive_timeout 300s; default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port} ssl http2; ssl_certificate {tls}/server.pem;
    ssl_certificate_key {tls}/server.key; root {www}; }} }}
""")
    nginx = subprocess.Popen(["nginx", "-e", f"{ngx}/error.log", "-p", ngx, "-c", f"{ngx}/nginx.conf", "-g",
                              "daemon off;"])
    time.sleep(0.5)
    try:
        for name, mirrors, pause in (("limit, one mirror", 1, 0), ("limit, two mirrors", 2, 0),
                                     ("pause 90 s", 1, 90)):
            if not any(w in name for w in wanted):
                continue
            proxies = [CountingProxy(port) for _ in range(mirrors)]
            game = os.path.join(work, "game")
            shutil.rmtree(game, ignore_errors=True)
            make_mirror.game_folder(game)
            args = [launcher, "--game-folder", game, "--ca-file", f"{tls}/ca.pem", "--limit-rate", "4M"]
            for p in proxies:
                base = f"https://127.0.0.1:{p.port}/" + ("large" if pause else "limit")
                args += ["--compat-server", base, "--client-raw-base", base + "/repo",
                         "--client-archive-url", base + "/none.tar.gz"]
            start = time.monotonic()
            child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            written = None
            if pause:
                time.sleep(4)
                child.send_signal(signal.SIGSTOP)
                time.sleep(1)
                before = bytes_below(game)
                time.sleep(pause - 1)
                written = bytes_below(game) - before
                child.send_signal(signal.SIGCONT)
            err = child.communicate()[1].decode(errors="replace")
            took = time.monotonic() - start - pause
            # Every proxy's counts merged into one running total.
            events = sorted((t, i, b) for i, p in enumerate(proxies) for t, b in p.samples)
            series, last, total = [], [0] * len(proxies), 0
            for t, i, b in events:
                total += b - last[i]
                last[i] = b
                series.append((t, total))
            peak, at = largest_second(series, start) if not pause else (0, 0.0)
            sent = sum(p.total for p in proxies)
            print(f"| {name} | exit {child.returncode} | {took:.1f} s | peak 1 s window "
                  f"{peak / LIMIT:.2f} x limit (at {at:.1f} s) | sent {sent / SIZE:.3f} x client"
                  + (f" | written while stopped {written} B" if pause else "") + " |", flush=True)
            if child.returncode != 0:
                print(err[-2000:])
    finally:
        nginx.terminate()
        nginx.wait()


if __name__ == "__main__":
    main()
