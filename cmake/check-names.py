#!/usr/bin/env python3
"""check-names.py <app dir>

Fails when a C++ source under the app folder still names something with a leading underscore
and a lower-case letter (`_resolveLink`): a C++ reader takes such a name for private, and the
app's names are public C++ names or `m_x` members. String and char literals and comments are
stripped first, so wire names ("_v1" keys) and prose never count. Reserved and system names
(`_exit`, `_putenv_s`, the `_mm*` intrinsics) are allowed.

So that it cannot pass by seeing nothing, it also fails when it read too few files, when the
stripped text of a known header lost a known declaration, or when its own probe (an
underscore name in code beside the same name in a literal and a comment) is not flagged
exactly once.
"""
import os
import re
import sys

EXTS = (".h", ".hpp", ".cpp", ".cc", ".cxx", ".inc")
MIN_FILES = 100
UNDERSCORE_NAME = re.compile(r"(?<![A-Za-z0-9_])_[a-z][A-Za-z0-9_]*")
ALLOWED = {"_exit", "_putenv_s", "_wputenv_s"}
ALLOWED_PREFIXES = ("_mm_", "_mm256_", "_mm512_")
# A declaration every app tree has; the scan must see it once literals and comments are gone.
KNOWN_FILE = os.path.join("core", "selection", "link_resolution.h")
KNOWN_DECLARATION = re.compile(r"\bclass\s+LinkResolution\b")


def strip(text):
    """The code of `text` with comments and string/char literals blanked; newlines are kept
    so that line numbers still hold."""
    out = []
    i, n = 0, len(text)

    def blank(chunk):
        out.append(re.sub(r"[^\n]", " ", chunk))

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = i
            while True:
                k = text.find("\n", j)
                if k == -1:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            blank(text[i:k])
            i = k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k == -1 else k + 2
            blank(text[i:k])
            i = k
        elif c.isdigit():
            # a number, digit separators (1'000) included
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "._'"):
                j += 1
            out.append(text[i:j])
            i = j
        elif c.isalpha() or c == "_":
            m = re.compile(r"[A-Za-z_][A-Za-z0-9_]*").match(text, i)
            word, j = m.group(0), m.end()
            if j < n and text[j] == '"' and word.endswith("R") and word in ("R", "LR", "uR", "UR", "u8R"):
                k = text.find("(", j)
                delim = text[j + 1:k]
                end = text.find(")" + delim + '"', k)
                end = n if end == -1 else end + len(delim) + 2
                blank(text[i:end])
                i = end
            elif j < n and text[j] in "\"'" and word in ("L", "u", "U", "u8"):
                end = quoted_end(text, j)
                blank(text[i:end])
                i = end
            else:
                out.append(word)
                i = j
        elif c in "\"'":
            end = quoted_end(text, i)
            blank(text[i:end])
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def quoted_end(text, i):
    quote, j, n = text[i], i + 1, len(text)
    while j < n:
        if text[j] == "\\":
            j += 2
            continue
        if text[j] == quote or text[j] == "\n":
            return j + 1
        j += 1
    return n


def offending(code):
    """(line, name) of every underscore name in stripped code that is not allowed."""
    found = []
    for lineno, line in enumerate(code.split("\n"), 1):
        for m in UNDERSCORE_NAME.finditer(line):
            name = m.group(0)
            if name in ALLOWED or name.startswith(ALLOWED_PREFIXES):
                continue
            found.append((lineno, name))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    problems = []

    probe = 'int _probeName = 1; // _probeName\nauto s = "_probeName"; char c = \'_\';\n'
    if offending(strip(probe)) != [(1, "_probeName")]:
        problems.append("self-check: the probe's underscore name was not flagged exactly once")

    files = []
    for base, dirs, names in os.walk(root):
        dirs.sort()
        files.extend(os.path.join(base, f) for f in sorted(names) if f.endswith(EXTS))
    if len(files) < MIN_FILES:
        problems.append(f"scanned {len(files)} files under {root}; expected more than {MIN_FILES}")

    known_seen = False
    hits = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            code = strip(f.read())
        if os.path.relpath(path, root) == KNOWN_FILE and KNOWN_DECLARATION.search(code):
            known_seen = True
        for lineno, name in offending(code):
            hits += 1
            problems.append(f"{os.path.relpath(path, root)}:{lineno}: {name}")
    if not known_seen:
        problems.append(f"did not see 'class LinkResolution' in {KNOWN_FILE}")

    if problems:
        print("\n".join(problems))
        print(f"FAILED: {hits} leading-underscore names in {len(files)} files")
        return 1
    print(f"ok: {len(files)} files, no leading-underscore names")
    return 0


if __name__ == "__main__":
    sys.exit(main())
