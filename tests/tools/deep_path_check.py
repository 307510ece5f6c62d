#!/usr/bin/env python3
"""Each tool started through a path of about 200 characters, as from a deep checkout or an install folder far down:
its usage line and its refusals name the program, not the path it was started by, and stay within the widths of
docs/tools.md (the help within 100 columns, every other line within 120). Natively the program is a symbolic link
in the deep folder; the windows build's .exe is copied there with the DLLs it loads beside it, and run through Wine."""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_run import Results, Tool  # noqa: E402

PATH_LENGTH = 200
HELP_WIDTH = 100
LINE_WIDTH = 120


def deep_folder(root, longest_name):
    """A folder under root in which the longest program's path has PATH_LENGTH characters."""
    length = PATH_LENGTH - len(longest_name) - 1
    folder = root
    part = 0
    while length - len(folder) > 40:
        folder = os.path.join(folder, f"a-folder-far-down-{part:02d}")
        part += 1
    folder = os.path.join(folder, "a-folder-far-down-" + "x" * max(1, length - len(folder) - 19))
    os.makedirs(folder)
    return folder


def place(program, folder, wine):
    """The program as started from the deep folder."""
    target = os.path.join(folder, os.path.basename(program))
    if wine:
        # Windows looks for a program's DLLs beside it.
        source = os.path.dirname(os.path.abspath(program))
        for name in os.listdir(source):
            if name.lower().endswith(".dll"):
                shutil.copy(os.path.join(source, name), folder)
        shutil.copy(program, target)
    else:
        os.symlink(os.path.abspath(program), target)
    return target


def width_problems(text, width, what):
    problems = [f"{what}: {len(line)} columns: {line!r}" for line in text.splitlines() if len(line) > width]
    # The deep folder's own names, in the native or the Wine spelling of the path, betray a path in the text.
    if "a-folder-far-down" in text:
        problems.append(f"{what} shows the path it was started by: {text[:300]!r}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", action="append", required=True, help="a tool's program; given once for each")
    parser.add_argument("--wine")
    args = parser.parse_args()
    results = Results("deep-path")
    with tempfile.TemporaryDirectory(prefix="vlmide-deep-") as root:
        folder = deep_folder(root, max((os.path.basename(p) for p in args.tool), key=len))
        for program in args.tool:
            name = os.path.splitext(os.path.basename(program))[0]
            started = place(program, folder, args.wine)
            tool = Tool(started, args.wine)
            problems = [] if len(started) >= PATH_LENGTH - 10 else [f"the path has only {len(started)} characters"]
            out = tool.run(["--help"], check=False)
            text = out.stdout.decode(errors="replace")
            if out.returncode != 0:
                problems.append(f"--help exited {out.returncode}")
            usage = [line for line in text.splitlines() if line.startswith("Usage: ")]
            if not usage or not usage[0].startswith(f"Usage: {name} "):
                problems.append(f"the usage line is {usage[:1]!r}")
            problems += width_problems(text, HELP_WIDTH, "--help")
            results.check(f"{name} --help from a path of {len(started)} characters names {name}, within "
                          f"{HELP_WIDTH} columns", problems)

            out = tool.run(["--no-such-option"], check=False)
            said = out.stderr.decode(errors="replace")
            problems = [] if out.returncode == 2 else [f"exited {out.returncode}"]
            if not said.startswith(f"{name}: "):
                problems.append(f"the refusal does not start with the tool's name: {said[:200]!r}")
            if out.stdout:
                problems.append(f"printed {out.stdout[:200]!r}")
            problems += width_problems(said, LINE_WIDTH, "the refusal")
            results.check(f"{name} --no-such-option from the same path is refused by name, within {LINE_WIDTH} "
                          "columns", problems)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
