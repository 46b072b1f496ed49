#!/usr/bin/env python3
"""Fails when code outside platform/ talks to the operating system.

Only platform/ includes operating-system headers or calls operating-system
functions; every other folder uses the Windows-named interfaces it provides.
Also checked: no wchar_t or wide C-runtime calls anywhere, no C library rand
outside platform/, the test hooks (plat/testing) only in tests/, and the
folder order: a folder includes only its own headers and those of the
folders below it (LAYERS; folders of one rank do not include each other;
engine/ and speech/ stand over platform/ only), and inside htmlhost/ the
order of its sub-folders (HTMLHOST_LAYERS).

Usage: check_boundary.py [repository root]. Prints one line per finding and
exits with 1 when there is any.
"""
import os
import re
import sys

# ---- the allow-list: the only exceptions, kept here in one place ----
ALLOWED_HEADERS = {
    "zlib.h",  # compression library (package reader and writer)
    "sqlite3.h",  # database library (the script database object)
    # processor intrinsics (speech primitives)
    "cpuid.h", "x86intrin.h", "immintrin.h", "emmintrin.h", "pmmintrin.h", "tmmintrin.h", "smmintrin.h",
    "nmmintrin.h", "xmmintrin.h",
}

# The folder order, lowest first. A folder may include the folders of lower
# ranks; folders of the same rank do not include each other.
LAYERS = [
    ["platform"],
    ["core"],
    ["package"],
    ["services"],
    ["startup", "script"],
    ["ui"],
    ["htmlhost"],
    ["sound"],
    ["sip"],
    ["app"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
# The voice engine and the speech primitives stand beside the order, over
# platform/ only; any folder above platform/ may use them.
SIDE = {"engine": {"engine", "speech", "platform"}, "speech": {"speech", "platform"}}
# Inside htmlhost/ its sub-folders keep an order of their own, lowest first:
# a sub-folder includes only its own headers, those of the sub-folders below
# it and the headers at the top of htmlhost/. Those headers (the container's
# own) stand below every sub-folder and include only each other; the sources
# at the top stand above them all, since the container's implementation
# wires every part in.
HTMLHOST_LAYERS = ["calls", "browser", "members", "behaviors"]
PROJECT_INCLUDE = re.compile(r'#\s*include\s*"(\w+)/')
HTMLHOST_INCLUDE = re.compile(r'#\s*include\s*"htmlhost/([^"]+)"')
PLATFORM_INCLUDE = re.compile(r"#\s*include\s*<plat/")


def layer_violation(top, original):
    """Why an include line of a file under top breaks the folder order, or None."""
    if top not in RANK and top not in SIDE:
        return None
    m = PROJECT_INCLUDE.search(original)
    target = m.group(1) if m else ("platform" if PLATFORM_INCLUDE.search(original) else None)
    if target is None or target == top:
        return None
    if top in SIDE:
        return None if target in SIDE[top] else f"{top}/ includes {target}/ (it stands over platform/ only)"
    if target in SIDE:
        return None if RANK[top] > RANK["platform"] else f"{top}/ includes {target}/ (above it)"
    if target not in RANK:
        return None
    if RANK[target] < RANK[top]:
        return None
    if RANK[target] == RANK[top]:
        return f"{top}/ includes {target}/ (folders of one rank stay apart)"
    return f"{top}/ includes {target}/ (above it in the folder order)"


def htmlhost_room(path):
    """The sub-folder of a path under htmlhost/ ("" at the top) and its rank."""
    parts = path.split("/")
    if len(parts) == 1:
        return "", (0 if parts[0].endswith(".h") else len(HTMLHOST_LAYERS) + 1)
    if parts[0] in HTMLHOST_LAYERS:
        return parts[0], HTMLHOST_LAYERS.index(parts[0]) + 1
    return parts[0], None


def htmlhost_violation(rel, original):
    """Why an include line of a file under htmlhost/ breaks the order of its
    sub-folders, or None."""
    m = HTMLHOST_INCLUDE.search(original)
    if not m:
        return None
    own, own_rank = htmlhost_room(rel.split("/", 1)[1])
    target, target_rank = htmlhost_room(m.group(1))
    if target == own:
        return None
    for room, rank in ((own, own_rank), (target, target_rank)):
        if rank is None:
            return f"htmlhost/{room}/ is not in the order of htmlhost/ (HTMLHOST_LAYERS)"
    if target_rank < own_rank:
        return None
    def where(room, rank):
        if room:
            return f"htmlhost/{room}/"
        return "a header at the top of htmlhost/" if rank == 0 else "a source at the top of htmlhost/"

    return f"{where(own, own_rank)} includes {where(target, target_rank)} (above it in the order of htmlhost/)"


# Folders that are not project code: build output, tooling, and the test and
# benchmark harnesses (which drive the operating system to set up and check).
SKIP_TOP = {"build", "cmake", "scripts", ".git"}
HARNESS_TOP = {"tests", "bench"}
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")

OS_HEADER = re.compile(
    r"#\s*include\s*<((?:sys|arpa|netinet|net|linux|asm|bits)/[\w./]+|"
    r"(?:unistd|fcntl|dlfcn|pthread|spawn|dirent|pwd|grp|signal|sched|poll|termios|syslog|strings|ifaddrs|netdb|"
    r"semaphore|elf|link|execinfo|sqlite3|zlib|cpuid|\w*intrin|mntent|utmp|wait)\.h)>")
OS_CALL = re.compile(
    r"(?<![\w.>:])(?:::)?\b(getenv|secure_getenv|setenv|unsetenv|putenv|strcasecmp|strncasecmp|dlopen|dlsym|dlclose|"
    r"fork|vfork|execv|execvp|execve|execl|execlp|waitpid|posix_spawnp?|getpid|getppid|gettid|getuid|geteuid|"
    r"getpwuid(?:_r)?|gethostname|uname|sysconf|getrandom|getifaddrs|pthread_\w+|sched_\w+|usleep|nanosleep|"
    r"clock_gettime|gettimeofday|mmap|munmap|mprotect|syscall|ioctl|kill|_exit|chmod|readlink|statvfs)\s*\(")
STD_THREAD = re.compile(r"\bstd::(thread|jthread)\b")
WIDE = re.compile(r"\bwchar_t\b|\bswprintf\b|\bwcs\w+\s*\(")
LIBC_RAND = re.compile(r"(?<![\w.>])(?:::|std::)?\b(s?rand)\s*\(")
TESTING_HOOK = re.compile(r"#\s*include\s*<plat/testing/")


def strip(text):
    """Blanks comments and string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def files(root):
    for top in sorted(os.listdir(root)):
        path = os.path.join(root, top)
        if top in SKIP_TOP or top.startswith("build") or not os.path.isdir(path):
            continue
        for folder, dirs, names in os.walk(path):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_EXT):
                    yield top, os.path.join(folder, name)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    findings = []
    for top, path in files(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        code = strip(raw)
        raw_lines = raw.split("\n")
        for number, line in enumerate(code.split("\n"), 1):
            original = raw_lines[number - 1] if number - 1 < len(raw_lines) else line

            def report(why):
                findings.append(f"{rel}:{number}: {why}: {original.strip()}")

            if WIDE.search(line):
                report("wide characters (use WCHAR and the platform's text functions)")
            if top in HARNESS_TOP:
                continue
            if top != "platform":
                m = OS_HEADER.search(original)
                if m and m.group(1) not in ALLOWED_HEADERS:
                    report(f"operating-system header <{m.group(1)}> outside platform/")
                m = OS_CALL.search(line)
                if m:
                    report(f"operating-system call {m.group(1)}() outside platform/")
                if STD_THREAD.search(line):
                    report("std::thread outside platform/ (use CreateThread)")
                m = LIBC_RAND.search(line)
                if m and "plat::" + m.group(1) not in line:
                    report(f"C library {m.group(1)}() (use plat::{m.group(1)} or BCryptGenRandom)")
                if TESTING_HOOK.search(original):
                    report("test hooks (plat/testing) outside tests/")
            why = layer_violation(top, original)
            if why is None and top == "htmlhost":
                why = htmlhost_violation(rel.replace(os.sep, "/"), original)
            if why and not original.lstrip().startswith("//"):
                report(why)
    for f in findings:
        print(f)
    if findings:
        print(f"check_boundary: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    print("check_boundary: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
