"""Latency of downloads and sign-ins with the activity log on and off, and
guesses per second against one account (see bench/activity_cost)."""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

ON, OFF = int(sys.argv[1]), int(sys.argv[2])
PID = {ON: int(sys.argv[3]), OFF: int(sys.argv[4])}
DB_PID = int(sys.argv[5])
ROUNDS, BLOCK = 3000, 250


def login(conn, account, password, forwarded=None):
    body = urllib.parse.urlencode({"username": account, "password": password})
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if forwarded:
        headers["X-Forwarded-For"] = forwarded
    conn.request("POST", "/api/login", body, headers)
    res = conn.getresponse()
    data = res.read()
    return res, data


def setup(port):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    res, _ = login(conn, "benchadmin", "bench-password")
    cookie = res.getheader("Set-Cookie").split(";")[0]
    boundary = "b0undary"
    name = "bench-%s.bin" % uuid.uuid4().hex[:8]
    body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
    body += b"x" * 1024 + ("\r\n--%s--\r\n" % boundary).encode()
    conn.request("POST", "/api/upload", body,
                 {"Content-Type": "multipart/form-data; boundary=" + boundary, "Cookie": cookie})
    answer = json.loads(conn.getresponse().read())
    conn.request("POST", "/search", json.dumps({"query": name}),
                 {"Content-Type": "application/json", "Cookie": cookie})
    hits = json.loads(conn.getresponse().read())
    rows = hits.get("data") or hits.get("rows") or []
    link = None
    for key in ("download", "Download"):
        for row in rows if isinstance(rows, list) else []:
            if key in row:
                link = row[key]
    assert link, (answer, hits)
    return conn, cookie, link


def timed(conn, method, target, body=None, headers=None):
    start = time.perf_counter()
    conn.request(method, target, body, headers or {})
    res = conn.getresponse()
    res.read()
    return (time.perf_counter() - start) * 1000.0, res.status


def compare(label, fn):
    samples = {ON: [], OFF: []}
    for r in range(ROUNDS // BLOCK):
        for port in (ON, OFF) if r % 2 == 0 else (OFF, ON):
            for _ in range(BLOCK):
                ms, status = fn(port)
                assert status == 200, status
                samples[port].append(ms)
    on, off = sorted(samples[ON]), sorted(samples[OFF])
    q = lambda s, p: s[int(len(s) * p)]
    print("%-9s  on: p50 %.3f ms  p90 %.3f ms   off: p50 %.3f ms  p90 %.3f ms   p50 difference %+.3f ms"
          % (label, q(on, .5), q(on, .9), q(off, .5), q(off, .9), q(on, .5) - q(off, .5)))


def main():
    sides = {port: setup(port) for port in (ON, OFF)}
    compare("download", lambda port: timed(sides[port][0], "GET", sides[port][2],
                                           headers={"Cookie": sides[port][1]}))
    body = urllib.parse.urlencode({"username": "benchadmin", "password": "bench-password"})
    compare("sign-in", lambda port: timed(sides[port][0], "POST", "/api/login", body,
                                          {"Content-Type": "application/x-www-form-urlencoded"}))

    # The same download under load, on and off in turn: requests a second,
    # and CPU time per request of the service and of the database.
    if shutil.which("wrk"):
        tick = os.sysconf("SC_CLK_TCK")

        def cpu(pid):
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick

        totals = {port: [0, 0.0, 0.0, 0.0] for port in (ON, OFF)}
        for r in range(4):
            for port in (ON, OFF) if r % 2 == 0 else (OFF, ON):
                _, cookie, link = sides[port]
                s0, d0 = cpu(PID[port]), cpu(DB_PID)
                out = subprocess.run(["wrk", "-t2", "-c20", "-d8s", "-H", "Cookie: " + cookie,
                                      "http://127.0.0.1:%d%s" % (port, link)],
                                     capture_output=True, text=True, check=True).stdout
                t = totals[port]
                t[0] += int(re.search(r"([0-9]+) requests in", out).group(1))
                t[1] += float(re.search(r"Requests/sec:\s*([0-9.]+)", out).group(1)) / 4
                t[2] += cpu(PID[port]) - s0
                t[3] += cpu(DB_PID) - d0
        for port, label in ((ON, "on"), (OFF, "off")):
            n, rate, svc, db = totals[port]
            print("download under load (wrk -t2 -c20, 4 x 8 s), log %-3s: %.0f requests/s, CPU per "
                  "request: service %.0f us, MariaDB %.0f us" % (label, rate, svc / n * 1e6,
                                                                 db / n * 1e6))

    def guess(spread, seconds=20, clients=20):
        done = [0] * clients
        stop = time.monotonic() + seconds

        def client(i):
            conn = http.client.HTTPConnection("127.0.0.1", ON, timeout=120)
            n = 0
            while time.monotonic() < stop:
                if spread:
                    account = "nobody-%d-%d" % (i, n)
                    forwarded = "10.%d.%d.%d" % (i, (n >> 8) & 255, n & 255)
                else:
                    account, forwarded = "benchadmin", None
                res, data = login(conn, account, "wrong guess", forwarded)
                assert "登录失败" in data.decode(), data
                n += 1
                if time.monotonic() < stop:
                    done[i] += 1
        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(done) / seconds
    print("guesses/s, 20 clients, 20 s: new address and account each time (no throttling): %.0f"
          % guess(True))
    print("guesses/s, 20 clients, 20 s: one client against one account (throttled): %.2f"
          % guess(False))


main()
