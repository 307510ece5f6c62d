#!/usr/bin/env python3
"""Every path of the tree that README.md or a page of docs/ names in backticks exists: a file that moved (into a
room of the simulator, say) fails here until the page says where it went. A path is a backticked word that starts
with one of the tree's own folders (src/, sim/, docs/, ...) or is a file of the top folder; what a build makes
(build/...), a pattern (*, {, VERSION, N), a Windows path and the fixtures beside the tree are not paths of it.
The same pages list docs/ only once each in README's documentation list. A planted path is caught (self-test)."""
import glob
import os
import re
import sys

FOLDERS = ("src/", "sim/", "win32/", "tools/", "tests/", "docs/", "examples/", "scripts/", "cmake/", "bench/",
           "fuzz/", ".ci/")
TOP_FILES = ("README.md", "CMakePresets.json", "CMakeLists.txt")
BACKTICKED = re.compile(r"`([^`\n]+)`")
# Words a page uses for what varies: they name no one file.
PLACEHOLDER = re.compile(r"[*{}<>]|\bVERSION\b|\bNAME\b|\bPHASE\b|\bSTEP\b|\bMACHINE\b|\.\.\.|\bN\b|\bX\b")


def candidates(text):
    """(line number, path) of each backticked word that names a path of the tree."""
    for number, line in enumerate(text.splitlines(), 1):
        for match in BACKTICKED.finditer(line):
            for word in match.group(1).split():
                word = word.strip("\"'(),;:").split("#")[0]
                if not word or PLACEHOLDER.search(word) or "\\" in word:
                    continue
                if word.startswith(FOLDERS) or word in TOP_FILES:
                    yield number, word.rstrip("/") if word != "/" else word


def missing_paths(root, pages):
    problems = []
    for page in pages:
        with open(os.path.join(root, page), encoding="utf-8") as f:
            text = f.read()
        for number, path in candidates(text):
            # A name without its extension ("src/platform/windows_words") names its header and source.
            if not os.path.exists(os.path.join(root, path)) and not glob.glob(os.path.join(root, path) + ".*"):
                problems.append(f"{page}:{number}: `{path}` is not in the tree")
    return problems


def repeated_documentation_entries(root):
    """README's documentation list names each page once."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Documentation", 1)[-1]
    seen, problems = set(), []
    for line in section.splitlines():
        m = re.match(r"- `(docs/[^`]+)`", line)
        if m:
            if m.group(1) in seen:
                problems.append(f"README.md lists {m.group(1)} twice in its documentation")
            seen.add(m.group(1))
    return problems


def main():
    root = sys.argv[1]
    pages = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs"))
                                   if n.endswith(".md"))
    failed = 0
    problems = missing_paths(root, pages)
    problems += repeated_documentation_entries(root)
    for p in problems:
        print("FAIL " + p)
    failed += bool(problems)
    checked = sum(1 for page in pages for _ in candidates(open(os.path.join(root, page), encoding="utf-8").read()))
    # The check itself: a page naming a moved file is caught, and a present one is not.
    planted = list(candidates("see `sim/xide_driver.cpp` and `docs/tools.md`, `build/windows/bin`"))
    if planted != [(1, "sim/xide_driver.cpp"), (1, "docs/tools.md")]:
        print(f"FAIL the reader found {planted} in the planted line")
        failed += 1
    print(f"doc-paths: {checked} paths in {len(pages)} pages, {len(problems)} missing")
    return 1 if failed or checked < 50 else 0


if __name__ == "__main__":
    sys.exit(main())
