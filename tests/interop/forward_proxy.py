# SPDX-License-Identifier: Apache-2.0
"""Debian's tinyproxy and squid as forward proxies on loopback, for benchmarks.

    with Tinyproxy(folder, connect_ports=[s3_port]) as proxy:
        env["HTTPS_PROXY"] = proxy.url

Each runs in the foreground as a child of the caller with a configuration of its own in
`folder`, listens on a free 127.0.0.1 port, lets CONNECT reach only `connect_ports` and
relays plain requests only from and to 127.0.0.1, and is stopped by PID. tinyproxy takes
`basic_auth=(user, password)` (letters, digits, "-", "_" and "." only, as its configuration
reads them). tests/cli/tinyproxy_test.cc is the interop test; this module only starts and stops.
scripts/setup.sh test installs tinyproxy (tinyproxy-bin) but not squid, which no test uses.

Only the standard library is used here, so that a benchmark can import this file by path.
"""

import os
import signal
import socket
import subprocess
import time

START_SECONDS = 20
STOP_SECONDS = 10


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    import ctypes

    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class _Proxy:
    name = None

    def __init__(self, folder, connect_ports):
        self.folder = os.path.abspath(folder)
        self.connect_ports = list(connect_ports)
        self.port = None
        self.process = None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def url(self):
        return f"http://{self.address}"

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def command(self):
        raise NotImplementedError

    def write_config(self):
        raise NotImplementedError

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        # The free port may be taken again before the proxy binds it; then try another.
        for _ in range(3):
            self.port = _free_port()
            self.write_config()
            with open(os.path.join(self.folder, f"{self.name}.out"), "ab") as out:
                self.process = subprocess.Popen(
                    self.command(), env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"},
                    cwd=self.folder, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
            if self._wait_until_up():
                return
            self.stop()
        raise RuntimeError(f"{self.name} did not start; see {self.folder}")

    def _wait_until_up(self):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Tinyproxy(_Proxy):
    name = "tinyproxy"

    def __init__(self, folder, connect_ports, basic_auth=None):
        super().__init__(folder, connect_ports)
        self.basic_auth = basic_auth

    def command(self):
        return ["tinyproxy", "-d", "-c", os.path.join(self.folder, "tinyproxy.conf")]

    def write_config(self):
        d = self.folder
        with open(os.path.join(d, "filter"), "w", encoding="utf-8") as f:
            f.write("^127\\.0\\.0\\.1$\n")
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Bind 127.0.0.1", "Allow 127.0.0.1",
                 "Timeout 30", "MaxClients 16", "LogLevel Warning",
                 f'LogFile "{d}/tinyproxy.log"', "DisableViaHeader Yes",
                 "FilterDefaultDeny Yes", f'Filter "{d}/filter"']
        # Without any ConnectPort line tinyproxy lets CONNECT reach every port.
        lines += [f"ConnectPort {port}" for port in self.connect_ports or [443]]
        if self.basic_auth:
            lines.append(f"BasicAuth {self.basic_auth[0]} {self.basic_auth[1]}")
        with open(os.path.join(d, "tinyproxy.conf"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


class Squid(_Proxy):
    name = "squid"

    def command(self):
        # A service name of its own, so that it shares nothing with another squid's.
        return ["squid", "-N", "-n", f"cvsquid{self.port}", "-f",
                os.path.join(self.folder, "squid.conf")]

    def write_config(self):
        d = self.folder
        # Started as root, squid works as its own user, which must write its logs here.
        os.chmod(d, 0o1777)
        ports = " ".join(str(port) for port in self.connect_ports or [443])
        with open(os.path.join(d, "squid.conf"), "w", encoding="utf-8") as f:
            f.write(f"""http_port 127.0.0.1:{self.port}
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
coredump_dir {d}
cache deny all
cache_mem 8 MB
netdb_filename none
logfile_rotate 0
pinger_enable off
shutdown_lifetime 1 seconds
dns_nameservers 127.0.0.1
acl loopback src 127.0.0.1
acl loopback_dst dst 127.0.0.1
acl tunnel_ports port {ports}
acl CONNECT method CONNECT
http_access deny CONNECT !tunnel_ports
http_access deny !loopback_dst
http_access allow loopback
http_access deny all
""")
