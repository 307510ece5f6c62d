#!/usr/bin/env python3
"""Builds scratch variants of the tree, each with one fault planted that a benchmark figure must catch, runs the
figures that should catch it on each, and writes their result lines (the variant's name added) to
RESULTS/plants.jsonl. The variants live under build/plant/ and are never committed: each is a copy of the tracked
and untracked files of the tree with one exact piece of text replaced (the script fails if the text is gone, so a
variant cannot silently plant nothing).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PLANTS = [
    {
        "name": "an extra registry open per refresh",
        "file": "src/dataset/publish_values.cpp",
        "old": "DWORD publishAll(const DataSet* dataSet) {\n    HKEY systemKey = nullptr;\n"
               "    DWORD result = openSystemKey(&systemKey);\n",
        "new": "DWORD publishAll(const DataSet* dataSet) {\n    HKEY systemKey = nullptr;\n"
               "    DWORD result = openSystemKey(&systemKey);\n"
               "    { HKEY planted = nullptr; if (RegOpenKeyA(HKEY_LOCAL_MACHINE, \"SYSTEM\", &planted) == 0) "
               "RegCloseKey(planted); }\n",
        "figures": "^(refresh of|registry calls of a refresh)",
        "wine": True,
    },
    {
        "name": "an extra value write per disk (every value written twice)",
        "file": "src/dataset/publish_values.cpp",
        "old": "    RegSetValueExA(w.key, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), size);\n",
        "new": "    RegSetValueExA(w.key, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), size);\n"
               "    RegSetValueExA(w.key, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), size);\n",
        "figures": "^(refresh of|registry calls of a refresh|publication)",
        "wine": True,
    },
    {
        "name": "a slower whole comparison in the scan (byte by byte, to the text's end)",
        "file": "src/discovery/option_rom.cpp",
        "old": "    const DWORD length = plan.length;\n    DWORD i = 0;\n#if defined(__x86_64__)\n",
        "new": "    const DWORD length = plan.length;\n    DWORD i = 0;\n"
               "    { DWORD same = length; (void)available;\n"
               "      for (DWORD k = 0; k < length; ++k) if (lowerAscii(bytes[k]) != plan.folded[k] && same == length) "
               "same = k;\n      return same; }\n#if defined(__x86_64__)\n",
        "figures": "^option ROM scan, .*starts at once / its reads",
    },
    {
        "name": "an extra wake in the handshake (the command handed over twice)",
        "file": "src/entry/command_handshake.cpp",
        "old": "    DWORD result = loadShared(context->commandResult);\n    storeShared(context->commandCode, 0);\n",
        "new": "    SetEvent(context->commandEvent);\n    WaitForSingleObject(context->acknowledgeEvent, kHandshakeWaitMs);\n"
               "    DWORD result = loadShared(context->commandResult);\n    storeShared(context->commandCode, 0);\n",
        "figures": "^handshake",
    },
]


def tree_files():
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    return [f for f in out.splitlines() if f and not f.startswith("build/") and (ROOT / f).is_file()]


def make_variant(plant, where):
    src = where / "src"
    if src.exists():
        shutil.rmtree(src)
    for f in tree_files():
        target = src / f
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / f, target)
    path = src / plant["file"]
    text = path.read_text()
    if plant["old"] not in text:
        sys.exit(f"bench_plants: the text of the variant \"{plant['name']}\" is not in {plant['file']}")
    path.write_text(text.replace(plant["old"], plant["new"], 1))
    return src


def wine_figures(plant, src, where, args):
    """The variant's DLL and Wine program, its figures with wineserver and the program on one core."""
    subprocess.run(["cmake", "--preset", "windows"], cwd=src, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "windows", "-j", args.jobs, "--target", "vlmide_wine_bench",
                    "vlmide"], cwd=src, check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, WINEPREFIX=str(ROOT / "build" / "windows" / "wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    server = "/usr/lib/wine/wineserver"
    subprocess.run([server, "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([server, "-w"], env=env)
    core = str(os.cpu_count() - 1)
    figures = plant["figures"].replace("registry calls of a refresh|", "")
    run = subprocess.run(["taskset", "-c", core, "/usr/lib/wine/wine64", "vlmide_wine_bench.exe",
                          "--placement=one core", f"--only={figures}"] + (["--short"] if args.short else []),
                         cwd=src / "build" / "windows" / "bin", env=env, check=True, capture_output=True, text=True)
    subprocess.run([server, "-k"], env=env, stderr=subprocess.DEVNULL)
    lines = []
    for line in run.stdout.splitlines():
        if line.startswith("{"):
            row = json.loads(line)
            row["variant"] = plant["name"]
            lines.append(json.dumps(row))
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True, type=Path)
    parser.add_argument("--jobs", default="4")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--native-only", action="store_true", help="no variant's windows build or Wine run")
    parser.add_argument("--only", type=int, action="append", help="the variants' numbers to run (all by default)")
    args = parser.parse_args()
    out_lines = []
    for n, plant in enumerate(PLANTS):
        if args.only and n not in args.only:
            continue
        where = ROOT / "build" / "plant" / str(n)
        src = make_variant(plant, where)
        build = where / "build"
        env = dict(os.environ)
        subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", "Unix Makefiles", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVLMIDE_BENCHMARKS=ON", "-DVLMIDE_TESTS=OFF"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "-j", args.jobs, "--target", "vlmide_bench"], check=True,
                       env=env, stdout=subprocess.DEVNULL)
        lines = where / "results.jsonl"
        command = [str(build / "bench" / "vlmide_bench"), f"--benchmark_filter={plant['figures']}",
                   f"--bench-results={lines}"]
        if args.short:
            command.append("--short")
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        for line in lines.read_text().splitlines():
            if line.strip():
                row = json.loads(line)
                row["variant"] = plant["name"]
                out_lines.append(json.dumps(row))
        if plant.get("wine") and not args.native_only:
            out_lines += wine_figures(plant, src, where, args)
        print(f"bench_plants: {plant['name']}: {len(out_lines)} lines so far")
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "plants.jsonl").write_text("\n".join(out_lines) + "\n")


if __name__ == "__main__":
    main()
