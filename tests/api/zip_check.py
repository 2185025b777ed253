#!/usr/bin/env python3
"""Reads a ZIP archive with Python's zipfile, a reader nobody here wrote, and
prints what it found as one JSON object:

  {"entries": [{"name", "size", "sha256", "utf8", "method", "probes"}]}

Every entry is read to its end, so a wrong CRC or a short entry fails the run
(exit status 1, the reason on standard error). --no-hash skips the digests of
entries larger than 64 MiB; --probe OFFSET (repeatable) reports the byte at
that offset of every entry long enough to have it; --extract DIR then
extracts the whole archive into DIR with extractall, which gives up at the
first entry it cannot write.
"""
import argparse
import hashlib
import json
import sys
import zipfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--no-hash", action="store_true")
    parser.add_argument("--probe", type=int, action="append", default=[])
    parser.add_argument("--extract")
    args = parser.parse_args()
    entries = []
    try:
        with zipfile.ZipFile(args.archive) as archive:
            for info in archive.infolist():
                digest = hashlib.sha256()
                hashing = not (args.no_hash and info.file_size > (64 << 20))
                probes = {}
                offset = 0
                with archive.open(info) as entry:
                    while True:
                        block = entry.read(1 << 20)
                        if not block:
                            break
                        if hashing:
                            digest.update(block)
                        for p in args.probe:
                            if offset <= p < offset + len(block):
                                probes[str(p)] = block[p - offset]
                        offset += len(block)
                entries.append({
                    "name": info.filename,
                    "size": info.file_size,
                    "sha256": digest.hexdigest() if hashing else "",
                    "utf8": bool(info.flag_bits & 0x800),
                    "method": info.compress_type,
                    "probes": probes,
                })
            if args.extract:
                archive.extractall(args.extract)
    except (zipfile.BadZipFile, OSError, EOFError) as err:
        print(f"zip_check: {err}", file=sys.stderr)
        return 1
    json.dump({"entries": entries}, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
