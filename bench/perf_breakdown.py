#!/usr/bin/env python3
"""Breaks `perf script` output of the service (stacks recorded with
--call-graph dwarf) down by piece of the request path.

Each sample goes to the piece named by its innermost frame in the service's
own binary, so the kernel's and the libraries' time is charged to the piece
that called them (a sleep in poll() under the database call counts as the
database round trip). Prints a markdown table, largest piece first.

    perf script -i perf.data | bench/perf_breakdown.py
"""
import collections
import re
import sys

RULES = [
 ('pool wait/hand-off', r'Pool::State::(acquire|release|openNew)|stillConnected'),
 ('Connector/C (database round trip)', r'^db::'),
 ('logging', r'requestLogger|formatLogLine|formatLocalRfc1123|LogSink|formatDuration'),
 ('session', r'CookieStore|hmacSha256|Session|base64Url|checkLogin|signedIn'),
 ('form', r'Form|multipart::|UrlEncoded|urlencoded|decodeEscapes|parseForm'),
 ('JSON', r'appendJson|renderJson|json|Json'),
 ('parsing', r'request_parser|basic_parser|RequestParser|Router::|Request::header|parse_start_line|basic_fields|read_some|read_header'),
 ('HTTP read/write', r'socket_io::|writeAll|writeResponse|HttpConnection|readExactly'),
 ('file serving (open, stat, preconditions)', r'serveFile|evaluatePreconditions|FileHandle|typeByExtension|formatHttpDate|pathExists'),
 ('worker threads, event loop', r'WorkerPool|asio::|HttpServer|http_server'),
]
comp = [(n, re.compile(p)) for n, p in RULES]
user = collections.Counter(); kern = collections.Counter(); total = 0
frames = []
def name(line):
    line = re.sub(r'^[0-9a-f]+ ', '', line)
    return re.sub(r'\+0x[0-9a-f]+ \(.*$', '', line)
def flush():
    global total
    if not frames: return
    total += 1
    is_kernel = '[kernel' in frames[0]
    cat = 'other (handlers, libc without our caller)'
    for f in frames:
        if f.endswith('varnelo)'):
            n = name(f)
            cat = 'handler and response frame'
            for c, rx in comp:
                if rx.search(n):
                    cat = c; break
            break
    (kern if is_kernel else user)[cat] += 1
for line in sys.stdin:
    if not line.strip():
        flush(); frames = []; continue
    if line[0] in '\t ':
        frames.append(line.strip())
flush()
cats = sorted(set(user) | set(kern), key=lambda c: -(user[c] + kern[c]))
print(f"| Piece | user % | kernel % | total % |\n|---|---|---|---|")
for c in cats:
    print(f"| {c} | {100*user[c]/total:.1f} | {100*kern[c]/total:.1f} | {100*(user[c]+kern[c])/total:.1f} |")
print(f"\n{total} samples")
