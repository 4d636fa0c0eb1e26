#!/usr/bin/env python3
"""Folds a `perf record -g` profile into the shares a bench's report gives: by library (the
sample's own frame), by system call (the kernel's entry frame of the sample's call chain, for
every sample taken in the kernel) and the top symbols. Reads `perf script` output:

    perf script -i FILE.data -F comm,tid,period,ip,sym,dso | bench/perf_summary.py [--comm NAME]

Samples of other commands are left out when --comm is given (e.g. the bench's own threads).
"""
import argparse
import collections
import re
import sys

LIBRARIES = [
    (r"\[kernel|kallsyms", "kernel"),
    (r"libzstd", "zstd"),
    (r"libcurl", "curl"),
    (r"libcrypto", "crypto"),
    (r"libssl", "ssl"),
    (r"libc\.so|libc-", "libc"),
    (r"libstdc\+\+", "libstdc++"),
    (r"libsqlite", "sqlite"),
    (r"libz\.so", "zlib"),
    (r"libm\.so", "libm"),
    (r"ld-linux", "loader"),
    (r"\[vdso\]", "vdso"),
    (r"bench_|test_|vaultmere", "own code"),
    (r"restic", "restic"),
]
# The entry of a system call; ksys_ where the kernel inlined the entry into its dispatch.
SYSCALL = re.compile(r"^(?:__x64_sys_|__ia32_sys_|__do_sys_|__se_sys_|ksys_)(\w+)")
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")


def library(dso):
    for pattern, name in LIBRARIES:
        if re.search(pattern, dso):
            return name
    return dso.rsplit("/", 1)[-1] or "unknown"


def samples(lines):
    head, frames = None, []
    for line in lines:
        if not line.strip():
            if head is not None:
                yield head, frames
            head, frames = None, []
        elif line[0] not in " \t":
            if head is not None:
                yield head, frames
            head, frames = line, []
        else:
            m = FRAME.match(line)
            if m:
                frames.append((re.sub(r"\+0x[0-9a-f]+$", "", m.group(1)), m.group(2)))
    if head is not None:
        yield head, frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--comm", help="only samples of this command")
    parser.add_argument("--top", type=int, default=15)
    args = parser.parse_args()
    by_library, by_syscall, by_symbol = collections.Counter(), collections.Counter(), collections.Counter()
    total = kernel = 0
    for head, frames in samples(sys.stdin):
        if not frames:
            continue
        comm = head.split()[0]
        if args.comm and comm != args.comm:
            continue
        sym, dso = frames[0]
        lib = library(dso)
        total += 1
        by_library[lib] += 1
        by_symbol[f"{sym} [{lib}]"] += 1
        if lib == "kernel":
            kernel += 1
            call = None
            for s, _ in frames:
                m = SYSCALL.match(s)
                if m:
                    call = m.group(1)
            if call is None:
                names = " ".join(s for s, _ in frames)
                call = ("(page fault)" if "page_fault" in names
                        else "(interrupt)" if "irq" in names or "apic" in names
                        else "(system call entry)" if "do_syscall_64" in names else "(other kernel)")
            by_syscall[call] += 1
    if not total:
        print("no samples")
        return
    print(f"{total} samples, {100 * kernel / total:.1f}% in the kernel")
    print("by library (% of all):", ", ".join(f"{k} {100 * v / total:.1f}" for k, v in by_library.most_common(12)))
    print("kernel by system call (% of all):",
          ", ".join(f"{k} {100 * v / total:.1f}" for k, v in by_syscall.most_common(args.top)))
    print("top symbols (% of all):")
    for k, v in by_symbol.most_common(args.top):
        print(f"  {100 * v / total:5.1f}  {k}")


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
