# SPDX-License-Identifier: Apache-2.0
"""moto's server with its SigV4 check fed the request target exactly as it came off the wire.

Run it like `python3 -m moto.server`: `moto_sigv4_server.py -H 127.0.0.1 -p PORT`. Signature
checking itself is switched on the usual way, by INITIAL_NO_AUTH_ACTION_COUNT in the environment.

Why the wrapper: in server mode moto checks a signature against the URL that werkzeug rebuilds
for the request, and werkzeug turns that URL into an IRI: it percent-decodes most of the path and
of the query (an encoded "/" in `prefix=`, "+" or any non-ASCII byte in a key). The canonical
request that moto then computes differs from the one the client signed, so every correctly signed
ListObjectsV2 with a prefix that holds "/" is refused with SignatureDoesNotMatch, boto3's too
(moto issue 5948). moto already records the raw target (RAW_URI); the check is simply handed that
instead. Nothing else of moto changes: the signature is still recomputed by botocore's signer from
the IAM user's secret key.
"""

import sys
from urllib.parse import urlsplit, urlunsplit

from moto import server
from moto.core.authorization import ActionAuthenticatorMixin
from moto.core.responses import BaseResponse

_setup_class = BaseResponse.setup_class
_authenticate = ActionAuthenticatorMixin._authenticate_and_authorize_action


def _setup_class_keeping_raw_target(self, request, full_url, headers, *args, **kwargs):
    _setup_class(self, request, full_url, headers, *args, **kwargs)
    environ = getattr(request, "environ", None) or {}
    raw = environ.get("RAW_URI")
    self._corvane_wire_uri = None
    if raw:
        # RAW_URI is the request target as latin-1 text; a signed target is plain ASCII.
        target = urlsplit(raw)
        base = urlsplit(full_url)
        self._corvane_wire_uri = urlunsplit(
            (base.scheme, base.netloc, target.path, target.query, ""))


def _authenticate_on_wire_target(self, *args, **kwargs):
    wire_uri = getattr(self, "_corvane_wire_uri", None)
    if not wire_uri:
        return _authenticate(self, *args, **kwargs)
    rebuilt = self.uri
    self.uri = wire_uri
    try:
        return _authenticate(self, *args, **kwargs)
    finally:
        self.uri = rebuilt


BaseResponse.setup_class = _setup_class_keeping_raw_target
ActionAuthenticatorMixin._authenticate_and_authorize_action = _authenticate_on_wire_target

if __name__ == "__main__":
    server.main(sys.argv[1:])
