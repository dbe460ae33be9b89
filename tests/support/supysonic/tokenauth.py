"""WSGI middleware in front of supysonic for the tests and the demo.

supysonic 0.7.2 only checks the plain "p" password; real clients sign every
request with a salted token (u, t = md5(password + s), s) or an API key. This
middleware checks those against the known credentials and hands supysonic the
plain password it understands. A bad token is answered the way Subsonic
servers answer it: HTTP 200 with an error envelope, code 40.

Only the query string is examined: clients sign GET requests. (A POST with
the credential in a form body reaches supysonic unchecked, which then reports
a missing parameter.)

It also appends every request to a log file, one line per request, with
the secret parameters replaced by "redacted", so tests can show what a client
actually sent (ids, times, submission flags, ranges).
"""

import hashlib
import json
import threading
import urllib.parse
from xml.sax.saxutils import quoteattr

API_VERSION = "1.10.2"
SECRET_PARAMS = ("t", "s", "p", "password", "apiKey")


def envelope(fmt, code, message):
    """An error response body in the format the client asked for."""
    if fmt == "json":
        body = json.dumps(
            separators=(",", ":"),
            obj={
                "subsonic-response": {
                    "status": "failed",
                    "version": API_VERSION,
                    "error": {"code": code, "message": message},
                }
            }
        )
        return "application/json", body.encode("utf-8")
    body = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<subsonic-response xmlns="http://subsonic.org/restapi" status="failed" '
        'version="{}"><error code="{}" message={} /></subsonic-response>'.format(
            API_VERSION, code, quoteattr(message)
        )
    )
    return "text/xml; charset=utf-8", body.encode("utf-8")


class TokenAuth:
    def __init__(self, app, users, api_keys, log_path=None):
        """users: name -> password; api_keys: key -> user name."""
        self.app = app
        self.users = dict(users)
        self.api_keys = dict(api_keys)
        self.log_path = log_path
        self.lock = threading.Lock()

    def log(self, environ, pairs, status):
        """One line per request, tab-separated: method, path, query (secrets
        redacted, form-encoded), Range header, answered status."""
        if not self.log_path:
            return
        shown = [(k, "redacted" if k in SECRET_PARAMS else v) for k, v in pairs]

        def clean(text):
            return text.replace("\t", " ").replace("\r", " ").replace("\n", " ")

        fields = [
            environ.get("REQUEST_METHOD", ""),
            environ.get("PATH_INFO", ""),
            urllib.parse.urlencode(shown),
            environ.get("HTTP_RANGE", ""),
            str(status),
        ]
        line = "\t".join(clean(f) for f in fields) + "\n"
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def authenticate(self, pairs):
        """Returns (new pairs, None) or (None, (code, message))."""
        values = {}
        for k, v in pairs:
            values.setdefault(k, v)
        rest = [(k, v) for k, v in pairs if k not in ("u", "t", "s", "p", "apiKey")]

        if "apiKey" in values:
            if "u" in values or "t" in values or "p" in values:
                return None, (43, "Multiple conflicting authentication mechanisms provided")
            user = self.api_keys.get(values["apiKey"])
            if user is None:
                return None, (44, "Invalid API key")
            return rest + [("u", user), ("p", self.users[user])], None

        if "t" in values or "s" in values:
            user = values.get("u", "")
            token = values.get("t", "").lower()
            salt = values.get("s", "")
            password = self.users.get(user)
            if password is None or not salt:
                return None, (40, "Wrong username or password.")
            expected = hashlib.md5((password + salt).encode("utf-8")).hexdigest()
            if token != expected:
                return None, (40, "Wrong username or password.")
            return rest + [("u", user), ("p", password)], None

        # Plain password or nothing at all: supysonic decides.
        return pairs, None

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        if not path.startswith("/rest/"):
            return self.app(environ, start_response)

        pairs = urllib.parse.parse_qsl(
            environ.get("QUERY_STRING", ""), keep_blank_values=True
        )
        new_pairs, failure = self.authenticate(pairs)
        fmt = dict(pairs).get("f", "xml")

        if failure is not None:
            ctype, body = envelope(fmt, *failure)
            start_response(
                "200 OK",
                [("Content-Type", ctype), ("Content-Length", str(len(body)))],
            )
            self.log(environ, pairs, 200)
            return [body]

        environ["QUERY_STRING"] = urllib.parse.urlencode(new_pairs)

        def logging_start_response(status, headers, exc_info=None):
            try:
                code = int(status.split(" ", 1)[0])
            except ValueError:
                code = 0
            self.log(environ, pairs, code)
            return start_response(status, headers, exc_info)

        return self.app(environ, logging_start_response)
