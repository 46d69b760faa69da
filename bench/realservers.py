# SPDX-License-Identifier: Apache-2.0
"""Real servers for bench/run.py: Ceph's RADOS Gateway (through the interop tests' one-node
cluster, tests/interop/radosgw.py) and two real forward proxies, tinyproxy and squid, each with a
private configuration on 127.0.0.1 that allows CONNECT only to the one port the run names.
Every daemon runs in the foreground as the caller's child and is stopped by its PID.
"""

from __future__ import annotations

import importlib.util
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
RADOSGW_HARNESS = REPO / "tests/interop/radosgw.py"
CEPH_TOOLS = ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_radosgw(path: Path = RADOSGW_HARNESS):
    """The interop tests' gateway harness as a module, or a string that says why not."""
    missing = [t for t in CEPH_TOOLS if not shutil.which(t, path=PATH)]
    if missing:
        return f"{', '.join(missing)} missing (`make deps DEPS=bench` installs Ceph)"
    if not path.is_file():
        return f"{path.relative_to(REPO) if path.is_relative_to(REPO) else path} is not there"
    # The harness shares the interop tests' helpers, which live beside it.
    if str(path.parent) not in sys.path:
        sys.path.insert(0, str(path.parent))
    spec = importlib.util.spec_from_file_location("bench_radosgw", path)
    module = importlib.util.module_from_spec(spec)
    sys.dont_write_bytecode = True  # nothing written beside the harness
    spec.loader.exec_module(module)
    return module


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _wait_listening(port: int, proc: subprocess.Popen, what: str, log: Path) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            tail = log.read_text(errors="replace")[-1500:] if log.exists() else ""
            raise RuntimeError(f"{what} ended with status {proc.returncode}: {tail}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on 127.0.0.1:{port}")


class Proxy:
    """A forward proxy on 127.0.0.1 whose CONNECT reaches only target_port."""

    def __init__(self, kind: str, folder: Path, target_port: int):
        self.kind, self.folder, self.target_port = kind, folder, target_port
        self.port = free_port()
        self.proc: subprocess.Popen | None = None
        self.command = ""

    def __enter__(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        log = self.folder / f"{self.kind}.out"
        conf = self.folder / f"{self.kind}.conf"
        if self.kind == "tinyproxy":
            conf.write_text(f"""Port {self.port}
Listen 127.0.0.1
Timeout 60
MaxClients 16
Allow 127.0.0.1
ConnectPort {self.target_port}
LogFile "{self.folder}/tinyproxy.log"
LogLevel Warning
PidFile "{self.folder}/tinyproxy.pid"
DisableViaHeader Yes
""")
            argv = [shutil.which("tinyproxy", path=PATH) or "tinyproxy", "-d", "-c", str(conf)]
        elif self.kind == "squid":
            # No cache, no logs but its own, no ICP or HTCP; any name it had to look up would go
            # to loopback, where nothing answers (the run names IP literals only).
            conf.write_text(f"""http_port 127.0.0.1:{self.port}
acl client src 127.0.0.1/32
acl target port {self.target_port}
acl CONNECT method CONNECT
http_access deny CONNECT !target
http_access deny !CONNECT
http_access allow client
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_log {self.folder}/squid-cache.log
pid_filename {self.folder}/squid.pid
coredump_dir {self.folder}
netdb_filename none
icp_port 0
htcp_port 0
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
""")
            shutil.chown(self.folder, user="proxy", group="proxy")
            argv = [shutil.which("squid", path=PATH) or "squid", "-N", "-f", str(conf)]
        else:
            raise ValueError(self.kind)
        self.command = " ".join(argv)
        with open(log, "ab") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, cwd=self.folder,
                                         env={"PATH": PATH, "HOME": str(self.folder)},
                                         start_new_session=True)
        try:
            _wait_listening(self.port, self.proc, self.kind, log)
        except BaseException:
            _stop(self.proc)
            raise
        return self

    def __exit__(self, *_):
        if self.proc is not None:
            _stop(self.proc)

    @property
    def config(self) -> str:
        return (self.folder / f"{self.kind}.conf").read_text()


SEED_SCRIPT = r'''
import concurrent.futures, os, sys, time
import boto3
sys.path.insert(0, os.environ["BENCH_PEERS"])
from boto3_report import text_form
bucket, prefix, n = "orbit-locker", "non_qor_rules/high-fraud-merchant/", int(sys.argv[1])
s3 = boto3.client("s3", endpoint_url=os.environ["ENDPOINT"], region_name="us-east-1",
                  aws_access_key_id=os.environ["KEY_ID"],
                  aws_secret_access_key=os.environ["SECRET"])
s3.create_bucket(Bucket=bucket, ACL="public-read")  # the unsigned floor lists it too
def put(i):
    s3.put_object(Bucket=bucket, Key=f"{prefix}object-{i:06d}.json", Body=b"x" * (i % 97 + 1))
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    list(pool.map(put, range(n - 1)))
time.sleep(0.05)  # one newest object, so that every tool names the same one
put(n - 1)
objects = []
for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
    objects.extend(page.get("Contents", []))
newest = max(objects, key=lambda o: o["LastModified"])
print(text_form(newest))
print(f"files in the last 24 hours: {len(objects)}")
print(f"files in the last 48 hours: {len(objects)}")
'''


def seed_gateway(python: str, url: str, key_id: str, secret: str, n: int, home: str) -> str:
    """Puts n objects under the prefix through the gateway; returns the lines a correct tool
    prints for them (all made just now, so all within both windows)."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "AWS_EC2_METADATA_DISABLED": "true",
           "BENCH_PEERS": str(REPO / "bench/peers"), "ENDPOINT": url, "KEY_ID": key_id,
           "SECRET": secret, "LC_ALL": "C.UTF-8"}
    done = subprocess.run([python, "-c", SEED_SCRIPT, str(n)], env=env, capture_output=True,
                          text=True, timeout=600, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError(f"seeding the gateway failed: {done.stderr[-1500:]}")
    return done.stdout
