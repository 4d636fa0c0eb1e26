#!/usr/bin/env python3
"""Writes the C++ table of built-in root certificates (DER) from PEM files.

Usage: generate_root_certificates.py OUTPUT.cpp PEM_FILE...

Every certificate block of every file is taken, files in the order given, blocks in file
order. The table is the only trust anchor set of the S3 connections.
"""
import base64
import re
import sys

BLOCK = re.compile(rb"-----BEGIN CERTIFICATE-----\s*(.*?)-----END CERTIFICATE-----", re.S)


def main() -> int:
    out_path, sources = sys.argv[1], sys.argv[2:]
    ders = []
    for src in sources:
        with open(src, "rb") as f:
            for m in BLOCK.finditer(f.read()):
                ders.append(base64.b64decode(b"".join(m.group(1).split()), validate=True))
    if not ders:
        print("generate_root_certificates: no certificate found", file=sys.stderr)
        return 1
    lines = [
        "// Generated at build time from the system's Mozilla root set. Do not edit.",
        '#include "adapters/storage/s3/root_certificates.h"',
        "",
        "namespace vm::s3 {",
        "namespace {",
    ]
    for i, der in enumerate(ders):
        body = ",".join(str(b) for b in der)
        lines.append(f"constexpr std::uint8_t kRoot{i}[] = {{{body}}};")
    lines.append("constexpr std::span<const std::uint8_t> kRoots[] = {")
    lines += [f"    kRoot{i}," for i in range(len(ders))]
    lines += [
        "};",
        "}  // namespace",
        "",
        "const std::span<const std::span<const std::uint8_t>> BUILTIN_ROOT_CERTIFICATES(kRoots);",
        "",
        "}  // namespace vm::s3",
        "",
    ]
    with open(out_path, "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
