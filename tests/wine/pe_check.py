#!/usr/bin/env python3
"""Every shipped PE file of the windows build imports only Windows' own DLLs (and vlmide.dll the two companion
libraries of the agent), carries ASLR with high-entropy addresses and NX in its DllCharacteristics, and has the
stack protector linked in; the programs start under Wine from a folder that holds nothing else. Every program and
DLL of the release's file list (vlmide-files.txt) is among the files checked. The reader is
checked on altered copies too: a lost flag and a new DLL are caught."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_run import Results  # noqa: E402

# The shipped files and the DLLs each may import beyond Windows' own.
SHIPPED = {
    "vlmide.dll": {"vlstrutl.dll", "vlmmdisk.dll"},
    "vlstrutl.dll": set(),
    "VLMMDISK.dll": set(),
    "vlmide-sim.exe": set(),
    "vlmide-dump.exe": set(),
    "vlmide-capture.exe": set(),
    # The service loads vlmide.dll at run time, by full path; it imports nothing of the agent's.
    "vlmide-service.exe": set(),
}
# Windows' own DLLs that the files import; a DLL of a compiler's runtime (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll, libssp-0.dll) is not among them.
WINDOWS_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll", "setupapi.dll", "version.dll"}

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
REQUIRED_FLAGS = {"HIGH_ENTROPY_VA": HIGH_ENTROPY_VA, "DYNAMIC_BASE": DYNAMIC_BASE, "NX_COMPAT": NX_COMPAT}
DIRECTORY_IMPORT = 1
DIRECTORY_DELAY_IMPORT = 13


class PeFile:
    """The parts of a PE32+ file this check reads: headers, sections, import and delay-import names, COFF symbols."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = self.pe + 4
        (self.machine, sections, _, self.symbols_at, self.symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, coff)
        self.optional = coff + 20
        self.magic = struct.unpack_from("<H", data, self.optional)[0]
        if self.magic != PE32_PLUS:
            raise ValueError(f"optional header magic {self.magic:#x}, not PE32+")
        self.dll_characteristics = struct.unpack_from("<H", data, self.optional + 70)[0]
        directories = struct.unpack_from("<I", data, self.optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, self.optional + 112 + 8 * i) for i in range(directories)]
        self.sections = []
        table = self.optional + optional_size
        for i in range(sections):
            _, virtual_size, rva, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((rva, max(virtual_size, raw_size), raw_at))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def string(self, at):
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii")

    def imports(self):
        names = []
        rva, _ = self.directories[DIRECTORY_IMPORT]
        at = self.offset(rva) if rva else None
        while at is not None:
            lookup, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, at)
            if (lookup, name, thunk) == (0, 0, 0):
                break
            names.append(self.string(self.offset(name)))
            at += 20
        return names

    def delay_imports(self):
        names = []
        if len(self.directories) <= DIRECTORY_DELAY_IMPORT:
            return names
        rva, _ = self.directories[DIRECTORY_DELAY_IMPORT]
        at = self.offset(rva) if rva else None
        while at is not None:
            fields = struct.unpack_from("<8I", self.data, at)
            if not any(fields):
                break
            names.append(self.string(self.offset(fields[1])))
            at += 32
        return names

    def symbol_names(self):
        """Names in the COFF symbol table; None when the file carries none (stripped)."""
        if self.symbols_at == 0 or self.symbol_count == 0:
            return None
        strings = self.symbols_at + 18 * self.symbol_count
        names, i = set(), 0
        while i < self.symbol_count:
            at = self.symbols_at + 18 * i
            short = self.data[at:at + 8]
            if short[:4] == b"\0\0\0\0":
                names.add(self.string(strings + struct.unpack_from("<I", short, 4)[0]))
            else:
                names.add(short.rstrip(b"\0").decode("ascii", "replace"))
            i += 1 + self.data[at + 17]  # auxiliary records follow
        return names


def problems_of(name, data, companions):
    try:
        pe = PeFile(data)
    except (ValueError, struct.error) as e:
        return [f"{name}: {e}"]
    problems = []
    if pe.machine != IMAGE_FILE_MACHINE_AMD64:
        problems.append(f"{name}: machine {pe.machine:#x}, not x64")
    for flag, bit in REQUIRED_FLAGS.items():
        if not pe.dll_characteristics & bit:
            problems.append(f"{name}: DllCharacteristics {pe.dll_characteristics:#06x} lacks {flag}")
    for dll in pe.imports() + pe.delay_imports():
        if dll.lower() not in WINDOWS_DLLS and dll.lower() not in companions:
            problems.append(f"{name}: imports {dll}")
    symbols = pe.symbol_names()
    if symbols is not None and "__stack_chk_fail" not in symbols:
        problems.append(f"{name}: no stack protector (__stack_chk_fail) linked in")
    return problems


def altered(data, what):
    """A copy with one fault: a required flag cleared, or an import renamed to a runtime DLL of the same length."""
    pe = PeFile(data)
    copy = bytearray(data)
    if what == "flag":
        struct.pack_into("<H", copy, pe.optional + 70, pe.dll_characteristics & ~NX_COMPAT)
    else:
        at = data.lower().index(b"msvcrt.dll\0")
        copy[at:at + 10] = b"libssp.dll"
    return bytes(copy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the windows build's bin folder")
    parser.add_argument("--wine", required=True)
    parser.add_argument("--file-list", required=True, help="the release's vlmide-files.txt")
    args = parser.parse_args()
    results = Results("pe-check")

    with open(args.file_list, encoding="ascii") as f:
        listed = [line.strip() for line in f if line.strip().lower().endswith((".dll", ".exe"))]
    results.check("every program and DLL the release installs is checked here",
                  [f"{n} is installed but not checked" for n in listed if n not in SHIPPED] +
                  ([] if listed else ["the file list names no program"]))

    problems, files = [], {}
    for name, companions in SHIPPED.items():
        path = os.path.join(args.bin, name)
        if not os.path.exists(path):
            problems.append(f"{name} was not built")
            continue
        with open(path, "rb") as f:
            files[name] = f.read()
        problems += problems_of(name, files[name], companions)
    results.check("every shipped file imports only Windows' DLLs and the companions, keeps ASLR, high-entropy "
                  "addresses and NX, and has the stack protector", problems)

    problems = []
    sample = files.get("vlmide.dll")
    if sample is None:
        problems.append("no vlmide.dll to alter")
    else:
        for what, expected in (("flag", "lacks NX_COMPAT"), ("import", "imports libssp.dll")):
            found = problems_of("vlmide.dll", altered(sample, what), SHIPPED["vlmide.dll"])
            if not any(expected in p for p in found):
                problems.append(f"an altered copy ({what}) gives {found}, not \"{expected}\"")
    results.check("the reader catches a cleared NX flag and a new runtime DLL in an altered copy", problems)

    # Alone in a folder, with the companions beside them for the DLLs: nothing else is needed to start.
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        for name in files:
            shutil.copy(os.path.join(args.bin, name), folder)
        for program in (n for n in files if n.endswith(".exe")):
            out = subprocess.run([args.wine, os.path.join(folder, program), "--version"], cwd=folder,
                                 capture_output=True, timeout=120)
            if out.returncode != 0 or not out.stdout:
                problems.append(f"{program} --version: exit {out.returncode}, {out.stderr.decode(errors='replace')}")
    results.check("the programs start under Wine from a folder that holds only the shipped files", problems)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
