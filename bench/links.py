# SPDX-License-Identifier: Apache-2.0
"""A link with a real round trip for bench/run.py: two network namespaces, one tap in each, each tap
owned by a vde_switch running inside its namespace, the two switches joined by one wirefilter
that delays every frame. The kernel here has no netem; wirefilter adds the same delay in each
direction, so the round trip is twice the delay it is given (ping checks it).

The addresses are private ones that exist only inside the two namespaces; nothing on the host's
own network reaches them or is reached from them. Every daemon is stopped by its PID and both
namespaces are deleted again in down(), which the caller runs in a finally block.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import statistics
import subprocess
import time
from pathlib import Path

PREFIX = "cvln"
CLIENT_NS, SERVER_NS = f"{PREFIX}-client", f"{PREFIX}-server"
CLIENT_TAP, SERVER_TAP = f"{PREFIX}-tc", f"{PREFIX}-ts"
CLIENT_IP, SERVER_IP = "10.213.24.1", "10.213.24.2"
# New namespaces default to BBR, which paces a response out over the round trip, and a child
# namespace may not change its default; the server sets cubic on its own sockets instead.
CONGESTION = "cubic"
PREFIX_LEN = 24
TOOLS = ("ip", "vde_switch", "wirefilter", "ping")


def unavailable() -> str | None:
    """Why no link can be made here, or None."""
    if os.geteuid() != 0:
        return "not root (network namespaces need root)"
    missing = [t for t in TOOLS if not shutil.which(t, path="/usr/sbin:/usr/bin:/sbin:/bin")]
    if missing:
        return (f"{', '.join(missing)} missing (`make deps DEPS=bench` installs vde2 and "
                "iproute2/iputils-ping)")
    return None


def _tool(name: str) -> str:
    return shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin") or name


def _alive(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"  # a zombie no longer holds its sockets


def _stop_pid(pid: int) -> None:
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not _alive(pid):
            return


class Link:
    def __init__(self, workdir: Path):
        self.dir = workdir / "link"
        self.ip, self.vde_switch = _tool("ip"), _tool("vde_switch")
        self.wirefilter = _tool("wirefilter")
        self.ping_tool = _tool("ping")
        self.switch_pids: list[int] = []
        self.filter: subprocess.Popen | None = None
        self.one_way_ms = 0.0
        self.commands: list[str] = []

    def netns(self, ns: str) -> list[str]:
        """The prefix that runs a program inside namespace ns (ip execs it in place)."""
        return [self.ip, "netns", "exec", ns]

    def _run(self, argv: list[str]) -> None:
        self.commands.append(" ".join(argv))
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        if done.returncode != 0:
            why = done.stderr.decode(errors="replace").strip()
            raise RuntimeError(f"{' '.join(argv)} failed: {why}")

    def up(self) -> None:
        self.dir.mkdir(parents=True, exist_ok=True)
        existing = subprocess.run([self.ip, "netns", "list"], capture_output=True, text=True,
                                  env={}).stdout.split()
        for ns in (CLIENT_NS, SERVER_NS):
            if ns in existing:  # left by a run that was killed before it could clean up
                self._run([self.ip, "netns", "delete", ns])
        for ns, tap, address in ((CLIENT_NS, CLIENT_TAP, CLIENT_IP),
                                 (SERVER_NS, SERVER_TAP, SERVER_IP)):
            self._run([self.ip, "netns", "add", ns])
            pidfile = self.dir / f"{tap}.pid"
            self._run(self.netns(ns) + [self.vde_switch, "--daemon", "--hub", "--tap", tap,
                                        "--sock", str(self.dir / tap), "--pidfile", str(pidfile)])
            self.switch_pids.append(self._pid_from(pidfile))
            self._run(self.netns(ns) + [self.ip, "link", "set", "lo", "up"])
            self._run(self.netns(ns) + [self.ip, "addr", "add", f"{address}/{PREFIX_LEN}", "dev",
                                        tap])
            self._run(self.netns(ns) + [self.ip, "link", "set", tap, "up"])
    @staticmethod
    def _pid_from(pidfile: Path) -> int:
        # The daemon writes it after its parent has returned: wait for it.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = pidfile.read_text() if pidfile.exists() else ""
            if text.strip().isdigit() and text.endswith("\n"):
                return int(text)
            time.sleep(0.01)
        raise RuntimeError(f"vde_switch wrote no PID to {pidfile}")

    def set_delay(self, one_way_ms: float) -> None:
        """Joins the two switches through a wirefilter that delays each frame by one_way_ms."""
        self._stop_filter()
        log = open(self.dir / "wirefilter.log", "ab")
        argv = [self.wirefilter, "-v", f"{self.dir / CLIENT_TAP}:{self.dir / SERVER_TAP}",
                "-d", f"{one_way_ms:g}"]
        self.commands.append(" ".join(argv))
        # wirefilter reads commands from stdin and ends at its end: a pipe held open keeps it up
        # (dpipe would damage frames).
        self.filter = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=log, stderr=log,
                                       start_new_session=True, env={})
        log.close()
        self.one_way_ms = one_way_ms
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.filter.poll() is not None:
                raise RuntimeError("wirefilter ended at start; see its log")
            if self._ping(1, 1.0):  # the first also answers ARP
                return
        raise RuntimeError("no answer across the link")

    def _ping(self, count: int, wait_s: float) -> list[float]:
        done = subprocess.run(self.netns(CLIENT_NS) + [self.ping_tool, "-n", "-c", str(count), "-i",
                                                       "0.2", "-W", f"{wait_s:g}", SERVER_IP],
                              capture_output=True, text=True, timeout=60, env={})
        return [float(t) for t in re.findall(r"time=([0-9.]+) ms", done.stdout)]

    def ping(self, count: int = 10) -> list[float]:
        """Round trips in ms, from the client's namespace to the server's address."""
        return self._ping(count, 2.0)

    def _stop_filter(self) -> None:
        if self.filter is not None:
            self.commands.append(f"kill {self.filter.pid}  # wirefilter")
            _stop_pid(self.filter.pid)
            self.filter.wait()
            if self.filter.stdin:
                self.filter.stdin.close()
            self.filter = None

    def down(self) -> None:
        self._stop_filter()
        for pid in self.switch_pids:
            self.commands.append(f"kill {pid}  # vde_switch")
            _stop_pid(pid)
        self.switch_pids.clear()
        existing = subprocess.run([self.ip, "netns", "list"], capture_output=True, text=True,
                                  env={}).stdout.split()
        for ns in (CLIENT_NS, SERVER_NS):
            if ns in existing:
                self.commands.append(f"{self.ip} netns delete {ns}")
                subprocess.run([self.ip, "netns", "delete", ns], capture_output=True, env={})


def ping_summary(times: list[float]) -> str:
    if not times:
        return "no answer"
    return (f"median {statistics.median(times):.2f} ms (min {min(times):.2f}, max "
            f"{max(times):.2f}, {len(times)} pings)")


def make_certificates(directory: Path, ip: str) -> tuple[Path, Path, Path]:
    """A private CA and a server certificate for ip (RSA 2048, as public S3 endpoints use);
    returns (CA, chain, key)."""
    directory.mkdir(parents=True, exist_ok=True)
    ca_key, ca, key, csr, cert = (directory / n for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = directory / "server.ext"
    ext.write_text(f"subjectAltName=IP:{ip}\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n")
    openssl = _tool("openssl")
    for argv in ([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key),
                  "-out", str(ca), "-days", "2", "-subj", "/CN=corvane bench CA",
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign"],
                 [openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                  "-out", str(csr), "-subj", "/CN=corvane bench server"],
                 [openssl, "x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
                  "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(ext)]):
        subprocess.run(argv, check=True, capture_output=True, timeout=60,
                       env={"HOME": str(directory), "PATH": "/usr/bin:/bin"})
    return ca, cert, key
