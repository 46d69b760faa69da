# SPDX-License-Identifier: Apache-2.0
"""A one-node Ceph cluster with its RADOS Gateway on loopback, for tests and benchmarks.

    with RadosGateway(folder, tcp_nodelay=False) as rgw:
        rgw.url, rgw.key_id, rgw.secret   # S3 at http://127.0.0.1:PORT, one user's key pair

One monitor, one OSD keeping its objects in memory (memstore), no manager (the gateway works
without one), and radosgw with its beast frontend; the daemons run in the foreground as children
of the caller and are stopped by PID. Everything lives in `folder`: configuration, monitor store,
logs, sockets. The monitor and the gateway listen on free ports chosen at start, the OSD on the
first free ones of Ceph's own range, all on 127.0.0.1 and over messenger v2 only.

Authentication inside the cluster is off. Ceph's clients (the gateway, radosgw-admin, the ceph
tool) default to the secure messenger mode and to cephx, so with auth off they cannot talk to
the monitor (`get_initial_auth_request returned -13`) until the crc mode and `auth client
required = none` are set for them; the configuration sets both for every daemon and client.
The S3 side is the gateway's own: it checks every SigV4 signature against the user's keys.

Only the standard library is used here, so that a benchmark can import this file by path. By
hand, `python3 radosgw.py FOLDER [--tcp-nodelay]` starts a gateway and stops it on Enter.
"""

import errno
import os
import re
import subprocess
import time
import urllib.error
import urllib.request
import uuid

from interop_common import die_with_parent, free_port

# The S3 user that radosgw-admin makes; fixed, so that a run is repeatable.
KEY_ID = "CVRGWINTEROPKEY00001"
SECRET = "cvrgw/Interop+Secret-0123456789abcdefghij"
USER = "corvane-interop"
GATEWAY = "client.rgw.cvrgw"  # the gateway's name in the cluster

START_SECONDS = 120  # from nothing to the gateway's first answer; about 13 s here
COMMAND_SECONDS = 60  # any one command of the set-up: mkfs, the ceph tool, radosgw-admin
STOP_SECONDS = 10




class StartFailure(RuntimeError):
    pass


class RadosGateway:
    """The cluster and its gateway as a context manager; see the module's text."""

    def __init__(self, folder, tcp_nodelay=False, key_id=KEY_ID, secret=SECRET,
                 start_seconds=START_SECONDS):
        self.folder = os.path.abspath(folder)
        self.tcp_nodelay = tcp_nodelay
        self.key_id = key_id
        self.secret = secret
        self.start_seconds = start_seconds
        self.port = None
        self.url = None
        self.conf = os.path.join(self.folder, "ceph.conf")
        self.processes = {}  # daemon name -> Popen, in start order
        self.timings = {}  # step -> seconds, for whoever wants to know where start-up goes

    # --- start and stop ----------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self):
        started = time.monotonic()
        self._deadline = started + self.start_seconds
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        self.timings["total"] = time.monotonic() - started

    def _start(self):
        for sub in ("run", "log", "home", "mon.a", "osd.0", "rgw"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        mon_port = free_port()
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        fsid = str(uuid.uuid4())
        self._write_conf(fsid, mon_port)

        step = time.monotonic()
        monmap = os.path.join(self.folder, "monmap")
        self._run(["monmaptool", "--create", "--fsid", fsid, "--addv", "a",
                   f"[v2:127.0.0.1:{mon_port}]", monmap])
        self._run(["ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap])
        self._spawn("mon.a", ["ceph-mon", "-c", self.conf, "-f", "-i", "a"])
        osd_uuid = str(uuid.uuid4())
        # The first command waits for the monitor to form its quorum of one.
        self._run(["ceph", "-c", self.conf, "--connect-timeout", "30", "osd", "new", osd_uuid])
        self.timings["monitor"] = time.monotonic() - step

        step = time.monotonic()
        self._run(["ceph-osd", "-c", self.conf, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid])
        self._spawn("osd.0", ["ceph-osd", "-c", self.conf, "-f", "-i", "0"])
        self.timings["osd"] = time.monotonic() - step

        step = time.monotonic()
        # The free port may be taken again before the gateway binds it (it then ends with
        # EADDRINUSE); then try another.
        for attempt in range(3):
            frontend = f"beast endpoint=127.0.0.1:{self.port}"
            if self.tcp_nodelay:
                frontend += " tcp_nodelay=1"
            gateway = self._spawn(GATEWAY, ["radosgw", "-c", self.conf, "-f", "-n", GATEWAY,
                                            "--rgw-frontends", frontend])
            try:
                # The gateway makes its pools before it listens.
                self._wait("the gateway to answer", self._gateway_answers)
                break
            except StartFailure:
                if gateway.poll() != errno.EADDRINUSE or attempt == 2:
                    raise
                del self.processes[GATEWAY]
                self.port = free_port()
                self.url = f"http://127.0.0.1:{self.port}"
        self.timings["gateway"] = time.monotonic() - step

        step = time.monotonic()
        self.add_user(USER, self.key_id, self.secret)
        self.timings["user"] = time.monotonic() - step

    def add_user(self, uid, key_id, secret, tenant=None):
        """An S3 user with the given key pair; one of a `tenant` has a bucket namespace of its
        own, so that the buckets of the others do not exist for it."""
        args = ["radosgw-admin", "-c", self.conf, "-n", "client.admin", "user", "create",
                f"--uid={uid}", f"--display-name={uid}", f"--access-key={key_id}",
                f"--secret-key={secret}"]
        if tenant:
            args.append(f"--tenant={tenant}")
        self._run(args)

    def _write_conf(self, fsid, mon_port):
        d = self.folder
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
ms mon service mode = crc
ms mon cluster mode = crc
ms client mode = crc
ms service mode = crc
ms cluster mode = crc
keyring = {d}/keyring
run dir = {d}/run
admin socket = {d}/run/$name.asok
pid file = {d}/run/$name.pid
log file = {d}/log/$name.log
# The monitor's cluster and audit logs, and crash reports, also stay in the folder.
mon cluster log file = {d}/log/$cluster.$channel.log
crash dir = {d}/crash
log to stderr = false
err to stderr = false
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
# A monitor alone has nobody to batch its map updates for: commit each at once, not once a
# second, or the gateway's first start (a dozen pool commands) takes ten seconds more.
paxos propose interval = 0.01
paxos min wait = 0.001

[mon]
mon data = {d}/mon.$id

[osd]
osd data = {d}/osd.$id
osd objectstore = memstore
memstore device bytes = 1073741824

[{GATEWAY}]
rgw data = {d}/rgw
debug rgw = 1
""")
        open(os.path.join(d, "keyring"), "w").close()

    def _env(self):
        return {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8",
                "HOME": os.path.join(self.folder, "home")}

    def _run(self, args):
        try:
            done = subprocess.run(args, env=self._env(), cwd=self.folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=COMMAND_SECONDS)
        except subprocess.TimeoutExpired:
            raise StartFailure(f"{args[0]} {' '.join(args[1:4])} did not finish in time\n"
                               f"{self.log_tails()}") from None
        if done.returncode != 0:
            raise StartFailure(f"{' '.join(args)} failed with status {done.returncode}:\n"
                               f"{done.stdout.decode(errors='replace')}"
                               f"{done.stderr.decode(errors='replace')}\n{self.log_tails()}")
        return done.stdout.decode(errors="replace")

    def _spawn(self, name, args):
        out = open(os.path.join(self.folder, "log", f"{name}.out"), "ab")
        with out:
            process = subprocess.Popen(
                args, env=self._env(), cwd=self.folder, stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.processes[name] = process
        return process

    def _wait(self, what, ready):
        while True:
            for name, process in self.processes.items():
                if process.poll() is not None:
                    raise StartFailure(f"{name} ended with status {process.returncode} while "
                                       f"waiting for {what}\n{self.log_tails()}")
            if ready():
                return
            if time.monotonic() > self._deadline:
                raise StartFailure(f"gave up waiting for {what} after {self.start_seconds} s\n"
                                   f"{self.log_tails()}")
            time.sleep(0.1)

    def _gateway_answers(self):
        try:
            with urllib.request.urlopen(self.url + "/", timeout=2):
                return True
        except urllib.error.HTTPError:
            return True  # any answer of S3's is an answer
        except OSError:
            return False

    def stop(self):
        # The gateway first, then the OSD, then the monitor: each one's clients before it.
        for name, process in reversed(list(self.processes.items())):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes.clear()

    # --- what the daemons wrote --------------------------------------------------------------

    def log_path(self, name):
        return os.path.join(self.folder, "log", f"{name}.log")

    def log_tails(self, lines=15):
        out = []
        folder = os.path.join(self.folder, "log")
        for entry in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, entry), encoding="utf-8", errors="replace") as f:
                # Long lines (the gateway's metadata, say) cut, so that a tail stays readable.
                tail = [line if len(line) <= 400 else line[:400] + " ...\n"
                        for line in f.readlines()[-lines:]]
            if tail:
                out.append(f"--- the last lines of {entry}:\n" + "".join(tail))
        return "".join(out) or "(no daemon wrote a log)"

    def requests(self):
        """The requests that the gateway logged so far, (method, target, status), in order."""
        try:
            with open(self.log_path(GATEWAY), encoding="utf-8",
                      errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return re.findall(r'beast: \S+: \S+ - \S* \[[^]]*\] "(\S+) (\S+) HTTP/1\.1" (\d{3}) ',
                          text)


if __name__ == "__main__":
    # By hand: radosgw.py FOLDER [--tcp-nodelay] starts a gateway and keeps it until Enter.
    import sys

    if len(sys.argv) < 2 or sys.argv[2:] not in ([], ["--tcp-nodelay"]):
        sys.exit("usage: radosgw.py FOLDER [--tcp-nodelay]")
    with RadosGateway(sys.argv[1], tcp_nodelay=sys.argv[2:] == ["--tcp-nodelay"]) as rgw:
        print(f"S3 at {rgw.url}, key id {rgw.key_id}, secret {rgw.secret} "
              f"(up in {rgw.timings['total']:.1f} s); Enter stops it", flush=True)
        sys.stdin.readline()
