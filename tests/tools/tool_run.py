"""Running the tools of either build from the Python checks: natively as they are, the windows build's .exe
through Wine with the test prefix of the environment.

Output goes through files, never pipes: a wine64 that finds no wineserver starts one, and the server keeps the
standard handles it was started with, so a reader waiting for the end of a pipe would wait for the server."""
import os
import shutil
import subprocess
import sys
import tempfile
import time


class Output:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


class Running:
    def __init__(self, command):
        self.command = command
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)

    def poll(self):
        return self.process.poll()

    def finish(self, timeout=120):
        code = self.process.wait(timeout=timeout)
        self.out.seek(0)
        self.err.seek(0)
        return Output(code, self.out.read(), self.err.read())

    def readline(self, timeout=60):
        """The next line the program printed, waiting for it at most timeout seconds."""
        end = time.monotonic() + timeout
        offset = getattr(self, "_offset", 0)
        while time.monotonic() < end:
            self.out.seek(offset)
            data = self.out.read()
            if b"\n" in data:
                line = data[:data.index(b"\n") + 1]
                self._offset = offset + len(line)
                return line
            if self.process.poll() is not None:
                return data
            time.sleep(0.05)
        return b""


class Tool:
    def __init__(self, path, wine=None):
        self.path = path
        self.wine = wine

    def command(self, arguments):
        return ([self.wine] if self.wine else []) + [self.path] + list(arguments)

    def run(self, arguments, timeout=120, check=True):
        out = Running(self.command(arguments)).finish(timeout)
        # Every tool prints something when it fails, a document or a message. Through Wine, on a loaded machine, a
        # run has rarely ended with status 1 and nothing at all on either stream, the tool having printed nothing:
        # such a run is made again (twice at most) and said so, never taken for the tool's answer.
        for _ in range(2):
            if not self.wine or out.returncode == 0 or out.stdout or out.stderr:
                break
            print(f"tool_run: {' '.join(self.command(arguments))} exited {out.returncode} printing nothing; "
                  "run again", file=sys.stderr, flush=True)
            out = Running(self.command(arguments)).finish(timeout)
        if check and out.returncode != 0:
            raise RuntimeError(f"{' '.join(self.command(arguments))} exited {out.returncode}: "
                               f"{out.stderr.decode(errors='replace').strip()}")
        return out

    def start(self, arguments):
        return Running(self.command(arguments))


class WineServerKept:
    """Keeps the prefix's Wine server up while the block runs, natively nothing. A server that a program started on
    demand ends the moment its last process does (Debian's wineserver starts it with -p0), and the registry's
    volatile keys end with it; a program that connects as it ends may have its connection reset ("wine client error:
    recvmsg: Connection reset by peer"). `wineserver -p` cannot lengthen a server that already runs (it answers 2),
    so one Wine process waits on its input for the whole block. The block starts once that process has printed its
    prompt, so once it is connected."""

    def __init__(self, wine):
        self.wine = wine
        self.process = None

    def __enter__(self):
        if not self.wine:
            return self
        self.out = tempfile.TemporaryFile()
        self.process = subprocess.Popen([self.wine, "cmd.exe"], stdin=subprocess.PIPE, stdout=self.out,
                                        stderr=subprocess.DEVNULL)
        end = time.monotonic() + 120
        while self.process.poll() is None and time.monotonic() < end:
            self.out.seek(0)
            if self.out.read():
                return self
            time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("the Wine process that keeps the server up did not start")

    def __exit__(self, *exc):
        if self.process is None:
            return False
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.process = None
        return False


class Results:
    """Counts checks and prints the closing line ctest's log shows."""

    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = 0

    def check(self, what, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {what}")
            for p in problems:
                print("  " + p)
        else:
            self.passed += 1
            print(f"ok   {what}")

    def finish(self):
        print(f"{self.name}: {self.passed} passed, {self.failed} failed")
        return 1 if self.failed or not self.passed else 0


def own_wine_prefix(wine):
    """Makes the test's own prefix (WINEPREFIX, set by the build's vlmide_own_wine_prefix): a copy of the shared
    prefix (VLMIDE_WINEPREFIX_SEED), or where that was never made, a new one. Its registry and server
    are the test's alone, so it runs beside the tests that share the other."""
    prefix = os.environ.get("WINEPREFIX")
    seed = os.environ.get("VLMIDE_WINEPREFIX_SEED")
    if not wine or not prefix or not seed:
        return
    # Made anew each run from the seed: nothing an earlier run left (a service still registered) carries over.
    wineserver = os.path.join(os.path.dirname(wine), "wineserver")
    subprocess.run([wineserver, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if os.path.exists(os.path.join(seed, "system.reg")):
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.copytree(seed, prefix, symlinks=True)
        return
    if os.path.exists(os.path.join(prefix, "system.reg")):
        return
    subprocess.run([wine, "wineboot", "-i"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    subprocess.run([wineserver, "-w"], check=False)
