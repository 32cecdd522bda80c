#!/usr/bin/env python3
"""A fake document server for the agent's integration tests (Python 3 standard library only).

    python3 fake_server.py [--port N] [--stay] [--verbose]

Binds 127.0.0.1 (port 0 lets the system choose), prints exactly one first line
"FAKE_SERVER_PORT <port>" on standard output, and then serves the document server's API from
memory, HTTP/1.1 with keep-alive, one thread per connection. Nothing else is ever written to
standard output; standard error stays quiet unless --verbose. The process exits when its standard
input reaches end of file (so a test that dies never leaves it behind; --stay turns this off) and
on SIGTERM.

Tests steer it through the control endpoint under /__control/ on the same port: JSON in (POST
bodies; GET takes query parameters), JSON out. Control requests are never logged, never touched by
rules and keep working while the server is "down".

  POST /__control/reset            forget everything: users, tokens, documents, rules, log, history,
                                   update answer, web app; the server comes back up; held requests go
  POST /__control/users            {user_id?, org_id?, org_name?, email?, password?, name?, role?,
                                   expires_in? (s, default 86400), exp? (unix s; 0 = no expiry),
                                   me? {members merged into /api/me answers; null removes one},
                                   signin? {same for sign-in answers}}
                                   -> {user_id, org_id, org_name, email, name, password, token,
                                   expires_at}. An existing user_id is updated; a new token is minted
                                   either way. Defaults: user-<n>, org-1, "Test Org", user<n>@example.com,
                                   password "secret", "User <n>".
  POST /__control/tokens           {user_id, expires_in?, exp?} -> {token, expires_at}
  POST /__control/tokens/revoke    {token} | {user_id} | {all: true} -> {revoked: n}; those tokens get 401
  POST /__control/documents        one document spec, or {documents: [spec, ...]}, or a spec with
                                   count: N (ids "<id_prefix|doc>-000001"...). Spec: {org_id (default
                                   org-1), user_id ("" = whole org), id?, filename?, created_at? (RFC
                                   3339; default: now, increasing per document), doc_type?,
                                   short_summary?, source?, in_todo?, text?, detail? (the whole detail
                                   answer; default the row), file_b64? | file_text? | size + seed
                                   (generated, see below), content_type? (default from the file name),
                                   disposition? ("quoted" default: attachment; filename="n" |
                                   "ext": filename*=UTF-8''n | "both" | "none" | any other text
                                   verbatim), row? {members merged into the list row; null removes}}
                                   -> {documents: [{id, size, sha256, row}]}. A known id is replaced.
  GET  /__control/documents        -> {documents: [{id, org_id, user_id, size, sha256, filename,
                                   content_type, row}]} (uploads included)
  POST /__control/documents/delete {ids: [...]} -> {deleted: n}
  POST /__control/rules            {path, prefix?, method?, query_contains?, times? (default forever),
                                   drop?, drop_after? (request bytes read before dropping), hold?,
                                   stall?, delay? (s), status?, json? | body? | body_b64?,
                                   content_type?, headers? {name: value|null}, gzip?, br?, chunked?,
                                   cut?} -> {id}. See "Rules".
  GET  /__control/rules            -> {rules: [...]} with hits and left counts
  POST /__control/rules/clear      remove every rule (held requests are released first)
  POST /__control/release          {id?} release held and stalled requests of one rule, or of all
  POST /__control/down             every non-control request from now on has its connection reset
                                   right after its head is read (no answer: a transport error), and
                                   requests in flight are cut (waits wake up, streams break)
  POST /__control/up               serve again
  GET  /__control/requests         ?path=&prefix=1&method=&since=<seq>&bodies=0 -> {requests: [entry]}
                                   entry: {seq, time, method, target (as received), path (decoded,
                                   no query), query (raw), headers {lower-case name: value, repeats
                                   joined by ", "}, client_port (same port = same connection),
                                   body_size, body_sha256, body_b64, body (UTF-8 text or null),
                                   complete (whole body read), dropped}
  POST /__control/requests/clear   empty the log (sequence numbers keep counting)
  GET  /__control/wait             ?path=&prefix=&method=&since=&count=1&timeout=10 -> {ok, count}:
                                   blocks until count matching requests are in the log
  POST /__control/update           {release: {...} | null, status?} answer of /desktop/update/...:
                                   204 by default, the release (status 200 unless given) when set
  GET|POST /__control/app          {version?, html?, assets? {name: {text | b64, content_type?}}}
                                   -> {html, assets: [names]}; version rebuilds the default app

Rules: the first rule (in order added) whose method, decoded path (exact, or prefix with
prefix: true) and query_contains match takes the request; times counts its uses. drop resets the
connection without an answer; hold keeps the request (logged already) until released (60 s at
most) before answering; delay sleeps before answering; status makes a canned answer (json, body
or body_b64; by default {"error": <reason>} for 4xx/5xx, empty otherwise); headers change the
answer's headers; gzip sends the body gzip-compressed with "Content-Encoding: gzip"; br only
labels the body "Content-Encoding: br"; chunked sends it chunked instead of with a Content-Length;
cut sends the full Content-Length (or chunks) but only the first half of the body, then closes;
stall sends the first half, waits until released, then the rest.

Generated files (size + seed) are never held in memory: byte i of the file is
(131 * i + seed + floor(i / 65536)) mod 256.

The API side: /api/health; POST /api/auth/login {email, password}, POST /api/auth/signup,
POST /api/setup... (first user only) answer {token, user_id, org_id, org_name, email, name,
expires_at} with JWT-shaped tokens (claims sub, org_id, iat, exp, jti); /api/me; /api/auth/logout
(revokes the token); GET /api/documents?limit=&before=&before_id= (newest first by created_at,
then id; limit 1..500, default 50); /api/documents/<id>, /text, /file; POST /api/documents
(multipart with a "file" part); POST /api/ask (JSON answer, mode "online"); /api/setup/status,
/api/auth/signup/status, /api/home, /api/documents/todo/count, /api/oracle/history; /app/ pages
naming hashed assets under /app/assets/; /desktop/update/<target>/<arch>/<version>; GET / redirects
to /app/ by an absolute Location. A bearer token goes in "Authorization: Bearer" or the query
parameter "token". Anything else answers 404 {"error": "not found"}.
"""

import argparse
import base64
import email.parser
import email.policy
import gzip
import hashlib
import hmac
import http.server
import json
import mimetypes
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
import uuid

CONTROL = "/__control"
HOLD_LIMIT = 60.0  # a forgotten release must not hang a test run forever
BLOCK = 65536
_PATTERN = bytes((131 * j) & 0xFF for j in range(BLOCK))
BIG_UPLOAD = 16 << 20  # larger upload bodies skip the email parser
DOC_RE = re.compile(r"^/api/documents/([^/]+)(?:/(text|file))?$")
UPDATE_RE = re.compile(r"^/desktop/update/([^/]+)/([^/]+)/([^/]+)$")
TIME_RE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?([Zz]|[+-]\d\d:\d\d)$")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def rfc3339(ts):
    whole = int(ts)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole))
    micros = int(round((ts - whole) * 1e6))
    if micros >= 1000000:
        return rfc3339(whole + 1)
    return text + (".%06d" % micros).rstrip("0") + "Z" if micros else text + "Z"


def time_key(text):
    """Nanoseconds since the epoch, so paging compares times and not their spelling."""
    m = TIME_RE.match(text or "")
    if not m:
        return 0
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    days = (y - 1970) * 365 + (y - 1969) // 4 - (y - 1901) // 100 + (y - 1601) // 400
    days += sum((31, 29 if y % 4 == 0 and (y % 100 or y % 400 == 0) else 28, 31, 30, 31, 30,
                 31, 31, 30, 31, 30, 31)[:mo - 1]) + d - 1
    zone = m.group(8)
    offset = 0 if zone in "Zz" else (1 if zone[0] == "+" else -1) * (int(zone[1:3]) * 60 + int(zone[4:6]))
    secs = days * 86400 + h * 3600 + mi * 60 + s - offset * 60
    return secs * 10**9 + int(((m.group(7) or "") + "000000000")[:9])


def merge(target, extra):
    for name, value in (extra or {}).items():
        if value is None:
            target.pop(name, None)
        else:
            target[name] = value
    return target


class Body:
    """An answer body: bytes, or the generated pattern of `size` bytes made as it is sent."""

    def __init__(self, data=b"", size=None, seed=0):
        self.data, self.seed = data, seed
        self.generated = size is not None
        self.size = size if self.generated else len(data)

    def chunks(self, start, end):
        pos = start
        while pos < end:
            if self.generated:
                n = pos // BLOCK
                shift = (self.seed + n) & 0xFF
                block = _PATTERN.translate(bytes((x + shift) & 0xFF for x in range(256)))
                off = pos - n * BLOCK
            else:
                block, off = self.data, pos
            take = min(BLOCK, len(block) - off, end - pos)
            yield block[off:off + take]
            pos += take

    def read_all(self):
        return b"".join(self.chunks(0, self.size))

    def sha256(self):
        h = hashlib.sha256()
        for chunk in self.chunks(0, self.size):
            h.update(chunk)
        return h.hexdigest()


def answer(status, obj=None, headers=(), content_type="application/json; charset=utf-8"):
    """(status, headers, Body); obj bytes/str are sent as they are, anything else as JSON."""
    if isinstance(obj, bytes):
        data = obj
    elif isinstance(obj, str):
        data = obj.encode()
    else:
        data = b"" if obj is None else json.dumps(obj).encode()
    return status, [("Content-Type", content_type)] + list(headers), Body(data)


def set_header(headers, name, value):
    headers[:] = [(k, v) for k, v in headers if k.lower() != name.lower()]
    if value is not None:
        headers.append((name, str(value)))


def disposition(mode, name):
    quoted = '"%s"' % name.replace("\\", "\\\\").replace('"', '\\"')
    ext = "filename*=UTF-8''" + urllib.parse.quote(name, safe="")
    forms = {"quoted": "attachment; filename=" + quoted, "ext": "attachment; " + ext,
             "both": "attachment; filename=%s; %s" % (quoted.encode("ascii", "replace").decode(), ext)}
    return None if mode == "none" else forms.get(mode or "quoted", mode)


def build_app(version):
    def named(stem, data, ext):
        return "%s-%s.%s" % (stem, hashlib.sha256(data).hexdigest()[:10], ext)

    font = b"wOF2 fake font " + version.encode()
    font_name = named("inter", font, "woff2")
    logo = ('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" '
            'rx="12" fill="#6247e9"/><text x="32" y="42" font-size="28" text-anchor="middle" fill="#fff">'
            '%s</text></svg>' % version).encode()
    logo_name = named("logo", logo, "svg")
    css = ("@font-face{font-family:Inter;src:url(/app/assets/%s) format('woff2')}"
           "body{font-family:Inter,sans-serif}\n" % font_name).encode()
    chunk = ('export const version = "%s";\n' % version).encode()
    chunk_name = named("chunk", chunk, "js")
    # The chunk is named only inside this script; the page shows its version once it has loaded.
    js = ('const app = import("/app/assets/%s");\nconsole.log("Quillo", app);\n'
          'app.then((m) => { document.getElementById("root").textContent = "Quillo " + m.version; '
          'document.body.dataset.ready = "1"; });\n' % chunk_name).encode()
    assets = {font_name: ("font/woff2", font), chunk_name: ("text/javascript", chunk),
              named("index", js, "js"): ("text/javascript", js), named("index", css, "css"): ("text/css", css),
              logo_name: ("image/svg+xml", logo)}
    return {"assets": assets, "html": shell_page(assets)}


def shell_page(assets):
    tags = ['<script type="module" crossorigin src="/app/assets/%s"></script>' % n
            for n in assets if n.startswith("index-") and n.endswith(".js")]
    tags += ['<link rel="stylesheet" crossorigin href="/app/assets/%s">' % n for n in assets if n.endswith(".css")]
    images = ['<img alt="" src="/app/assets/%s">' % n for n in assets if n.startswith("logo-")]
    return ('<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>Quillo</title>\n%s\n'
            '</head>\n<body>%s<div id="root"></div></body>\n</html>\n' % ("\n".join(tags), "".join(images)))


class State:
    """Everything the server knows; one lock, and one condition for every change a wait looks at."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.secret = os.urandom(32)
        self.serial = 0
        self.seq = 0
        self.clock = 0.0
        self.conns = set()
        self.down, self.down_gen = False, 0
        self.rules = []
        with self.lock:
            self.reset({})

    # --- control operations; each runs under the lock and gives (status, JSON) or JSON ---

    def reset(self, _):
        for rule in self.rules:
            rule["released"] = True
        self.users, self.tokens, self.docs, self.rules, self.log, self.history = {}, {}, {}, [], [], {}
        self.update = {"status": 204, "release": None}
        self.app = build_app("1")
        self.down = False
        self.cond.notify_all()
        return {"ok": True}

    def ctl_users(self, a):
        self.serial += 1
        user = self.users.get(a.get("user_id")) or {
            "user_id": "user-%d" % self.serial, "org_id": "org-1", "org_name": "Test Org",
            "email": "user%d@example.com" % self.serial, "password": "secret",
            "name": "User %d" % self.serial, "role": "admin", "me": {}, "signin": {}}
        merge(user, {k: a[k] for k in ("user_id", "org_id", "org_name", "email", "password", "name",
                                        "role", "me", "signin", "expires_in") if k in a})
        self.users[user["user_id"]] = user
        token, exp = self.mint(user, a)
        shown = {k: user[k] for k in ("user_id", "org_id", "org_name", "email", "name", "password")}
        return merge(shown, {"token": token, "expires_at": rfc3339(exp) if exp else ""})

    def ctl_tokens(self, a):
        user = self.users.get(a.get("user_id"))
        if not user:
            return 404, {"error": "no such user"}
        token, exp = self.mint(user, a)
        return {"token": token, "expires_at": rfc3339(exp) if exp else ""}

    def ctl_revoke(self, a):
        hits = [t for t, info in self.tokens.items()
                if a.get("all") or t == a.get("token") or info["user_id"] == a.get("user_id")]
        for t in hits:
            self.tokens[t]["revoked"] = True
        return {"revoked": len(hits)}

    def ctl_documents(self, a):
        specs = a.get("documents") or [a]
        if "count" in a:
            prefix = a.get("id_prefix", "doc")
            specs = [dict(a, id="%s-%06d" % (prefix, i + 1), text=a.get("text", "text of document %d" % (i + 1)))
                     for i in range(int(a["count"]))]
        made = [self.add_document(dict(s)) for s in specs]
        return {"documents": [{"id": d["id"], "size": d["file"].size, "sha256": d["sha256"], "row": d["row"]}
                              for d in made]}

    def ctl_list_documents(self, _):
        return {"documents": [{"id": d["id"], "org_id": d["org_id"], "user_id": d["user_id"], "size": d["file"].size,
                               "sha256": d["sha256"], "filename": d["filename"], "content_type": d["content_type"],
                               "row": d["row"]} for d in self.docs.values()]}

    def ctl_delete_documents(self, a):
        gone = [self.docs.pop(i) for i in a.get("ids", []) if i in self.docs]
        return {"deleted": len(gone)}

    def ctl_add_rule(self, a):
        if "path" not in a:
            return 400, {"error": "a rule needs a path"}
        self.serial += 1
        rule = dict(a, id=self.serial, hits=0, released=False)
        rule["left"] = None if a.get("times") is None else int(a["times"])
        self.rules.append(rule)
        return {"id": rule["id"]}

    def ctl_rules(self, _):
        return {"rules": self.rules}

    def ctl_clear_rules(self, a):
        self.ctl_release({})
        self.rules = []
        return {"ok": True}

    def ctl_release(self, a):
        for rule in self.rules:
            if a.get("id") in (None, rule["id"]):
                rule["released"] = True
        self.cond.notify_all()
        return {"ok": True}

    def ctl_down(self, _):
        self.down, self.down_gen = True, self.down_gen + 1
        for handler in list(self.conns):
            if handler.external:
                try:
                    handler.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.cond.notify_all()
        return {"ok": True}

    def ctl_up(self, _):
        self.down = False
        return {"ok": True}

    def ctl_requests(self, a):
        bodies = a.get("bodies", "1") not in ("0", "false", False)
        return {"requests": [self.show_entry(e, bodies) for e in self.log if self.log_match(e, a)]}

    def ctl_clear_requests(self, _):
        self.log = []
        return {"ok": True}

    def ctl_wait(self, a):
        want = int(a.get("count", 1))
        count = lambda: sum(1 for e in self.log if self.log_match(e, a))
        ok = self.cond.wait_for(lambda: count() >= want, float(a.get("timeout", 10)))
        return {"ok": ok, "count": count()}

    def ctl_update(self, a):
        release = a.get("release")
        self.update = {"release": release, "status": int(a.get("status") or (200 if release is not None else 204))}
        return {"ok": True}

    def ctl_app(self, a):
        if a.get("version"):
            self.app = build_app(str(a["version"]))
        if a.get("assets"):
            self.app["assets"] = {}
            for name, spec in a["assets"].items():
                ctype = spec.get("content_type") or mimetypes.guess_type(name)[0] or "application/octet-stream"
                data = base64.b64decode(spec["b64"]) if "b64" in spec else spec.get("text", "").encode()
                self.app["assets"][name] = (ctype, data)
            self.app["html"] = shell_page(self.app["assets"])
        if a.get("html"):
            self.app["html"] = a["html"]
        return {"html": self.app["html"], "assets": list(self.app["assets"])}

    # --- helpers, called under the lock ---

    def mint(self, user, a):
        self.serial += 1
        now = int(time.time())
        lifetime = int(a.get("expires_in", user.get("expires_in", 86400)))
        exp = int(a["exp"]) if a.get("exp") is not None else now + lifetime
        head = b64url(b'{"alg":"HS256","typ":"JWT"}')
        claims = b64url(json.dumps({"sub": user["user_id"], "org_id": user["org_id"], "iat": now,
                                    "exp": exp, "jti": self.serial}, separators=(",", ":")).encode())
        sig = b64url(hmac.new(self.secret, ("%s.%s" % (head, claims)).encode(), hashlib.sha256).digest())
        token = "%s.%s.%s" % (head, claims, sig)
        self.tokens[token] = {"user_id": user["user_id"], "exp": exp, "revoked": False}
        return token, exp

    def signin_answer(self, user, a=None):
        token, exp = self.mint(user, a or {})
        return merge({"token": token, "user_id": user["user_id"], "org_id": user["org_id"],
                      "org_name": user["org_name"], "email": user["email"], "name": user["name"],
                      "expires_at": rfc3339(exp) if exp else ""}, user["signin"])

    def next_time(self):
        # Documents seeded later are newer, and no two get the same time by accident.
        self.clock = max(time.time(), self.clock + 0.001)
        return rfc3339(round(self.clock, 3))

    def add_document(self, s):
        doc_id = s.get("id") or str(uuid.uuid4())
        if isinstance(s.get("body"), Body):  # an upload's own bytes
            body = s["body"]
        elif s.get("size") is not None:
            body = Body(size=int(s["size"]), seed=int(s.get("seed", 0)))
        elif "file_b64" in s:
            body = Body(base64.b64decode(s["file_b64"]))
        else:
            body = Body(s.get("file_text", "%%PDF-1.4 fake file of %s\n" % doc_id).encode())
        filename = s.get("filename", doc_id + ".pdf")
        ctype = s.get("content_type") or mimetypes.guess_type(filename)[0] or "application/octet-stream"
        row = merge({"id": doc_id, "filename": filename, "original_filename": filename, "display_filename": "",
                     "mime_type": ctype, "source": s.get("source", "upload"),
                     "created_at": s.get("created_at") or self.next_time(), "doc_type": s.get("doc_type", "invoice"),
                     "short_summary": s.get("short_summary", ""), "language": "en", "ocr_status": "done",
                     "ai_status": "done", "embed_status": "done", "file_size_bytes": body.size, "page_count": 1,
                     "reviewed": False, "in_todo": bool(s.get("in_todo", False))}, s.get("row"))
        doc = {"id": doc_id, "org_id": s.get("org_id", "org-1"), "user_id": s.get("user_id", ""), "row": row,
               "detail": s.get("detail"), "text": s.get("text", ""), "file": body, "sha256": body.sha256(),
               "filename": filename, "content_type": ctype, "disposition": s.get("disposition")}
        self.docs[doc_id] = doc
        return doc

    def sees(self, user, doc):
        return doc["org_id"] == user["org_id"] and doc["user_id"] in ("", user["user_id"])

    def visible(self, user):
        return [d for d in self.docs.values() if self.sees(user, d)]

    def match_rule(self, method, path, query):
        for rule in self.rules:
            if rule["left"] == 0 or rule.get("method", method).upper() != method:
                continue
            if not (path.startswith(rule["path"]) if rule.get("prefix") else path == rule["path"]):
                continue
            if rule.get("query_contains", "") not in query:
                continue
            rule["hits"] += 1
            if rule["left"] is not None:
                rule["left"] -= 1
            return rule
        return None

    def record(self, handler, body, complete, dropped=False):
        self.seq += 1
        headers = {}
        for name, value in handler.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        self.log.append({"seq": self.seq, "time": rfc3339(time.time()), "method": handler.command,
                         "target": handler.path, "path": handler.decoded_path, "query": handler.raw_query,
                         "client_port": handler.client_address[1],
                         "headers": headers, "body": body, "complete": complete, "dropped": dropped})
        self.cond.notify_all()

    @staticmethod
    def log_match(entry, a):
        path = a.get("path")
        prefix = str(a.get("prefix", "0")) not in ("0", "false", "False", "")
        if path and not (entry["path"].startswith(path) if prefix else entry["path"] == path):
            return False
        return (not a.get("method") or entry["method"] == a["method"].upper()) and entry["seq"] > int(a.get("since", 0))

    @staticmethod
    def show_entry(entry, bodies):
        shown = {k: v for k, v in entry.items() if k != "body"}
        body = entry["body"]
        shown.update(body_size=len(body), body_sha256=hashlib.sha256(body).hexdigest())
        if bodies:
            try:
                text = body.decode("utf-8")
            except UnicodeDecodeError:
                text = None
            shown.update(body_b64=base64.b64encode(body).decode(), body=text)
        return shown


CONTROL_ROUTES = {
    ("POST", "reset"): State.reset, ("POST", "users"): State.ctl_users, ("POST", "tokens"): State.ctl_tokens,
    ("POST", "tokens/revoke"): State.ctl_revoke, ("POST", "documents"): State.ctl_documents,
    ("GET", "documents"): State.ctl_list_documents, ("POST", "documents/delete"): State.ctl_delete_documents,
    ("POST", "rules"): State.ctl_add_rule, ("GET", "rules"): State.ctl_rules,
    ("POST", "rules/clear"): State.ctl_clear_rules, ("POST", "release"): State.ctl_release,
    ("POST", "down"): State.ctl_down, ("POST", "up"): State.ctl_up, ("GET", "requests"): State.ctl_requests,
    ("POST", "requests/clear"): State.ctl_clear_requests, ("GET", "wait"): State.ctl_wait,
    ("POST", "update"): State.ctl_update, ("GET", "app"): State.ctl_app, ("POST", "app"): State.ctl_app,
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeQuillo/1.0"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, Nagle's rule and the
        # client's delayed acknowledgement hold every answer back by some 40 ms.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.external = False  # serving a non-control request: "down" cuts it
        self.reset_on_close = False
        with self.server.state.lock:
            self.server.state.conns.add(self)

    def finish(self):
        with self.server.state.lock:
            self.server.state.conns.discard(self)
        try:
            super().finish()
        finally:
            if self.reset_on_close:
                # Closing with a zero linger sends RST: the client sees a reset, not an answer.
                try:
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
                self.connection.close()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def parse_request(self):
        self.expect_continue = False
        return super().parse_request()

    def handle_expect_100(self):
        # "100 Continue" is sent only when the body is actually wanted (see read_body).
        self.expect_continue = True
        return True

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        self.raw_query = split.query
        self.decoded_path = urllib.parse.unquote(split.path)
        self.args = {k: v[0] for k, v in urllib.parse.parse_qs(split.query, keep_blank_values=True).items()}
        try:
            if self.decoded_path == CONTROL or self.decoded_path.startswith(CONTROL + "/"):
                return self.control()
            self.external = True
            self.serve_external()
        except OSError:
            self.close_connection = True
        finally:
            self.external = False

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = dispatch

    def read_body(self, limit=None):
        """(bytes, complete); reads at most limit bytes when given (complete is then False if more were due)."""
        if limit == 0:
            return b"", "chunked" not in self.headers.get("Transfer-Encoding", "").lower() and \
                not int(self.headers.get("Content-Length") or 0)
        if self.expect_continue:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.expect_continue = False
        parts, got = [], 0
        try:
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                while True:
                    size = int(self.rfile.readline(65537).split(b";")[0].strip() or b"x", 16)
                    if size == 0:
                        while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                            pass
                        return b"".join(parts), True
                    want = size if limit is None else min(size, limit - got)
                    data = self.rfile.read(want)
                    parts.append(data)
                    got += len(data)
                    if len(data) < want or want < size:
                        return b"".join(parts), False
                    self.rfile.readline(65537)
            total = int(self.headers.get("Content-Length") or 0)
            want = total if limit is None else min(total, limit)
            data = self.rfile.read(want) if want else b""
            return data, len(data) == total
        except (ValueError, OSError):
            return b"".join(parts), False

    def send_json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def control(self):
        st = self.server.state
        body, complete = self.read_body()
        if not complete:
            self.close_connection = True
            return
        try:
            a = json.loads(body) if body.strip() else {}
        except ValueError:
            return self.send_json(400, {"error": "bad JSON"})
        if self.command == "GET":
            a = self.args
        op = CONTROL_ROUTES.get((self.command, self.decoded_path[len(CONTROL) + 1:].strip("/")))
        if op is None:
            return self.send_json(404, {"error": "no such control operation"})
        try:
            with st.lock:
                result = op(st, a)
        except (KeyError, ValueError, TypeError, AttributeError) as e:
            return self.send_json(400, {"error": "%s: %s" % (type(e).__name__, e)})
        status, obj = result if isinstance(result, tuple) else (200, result)
        self.send_json(status, obj)

    def reset_connection(self):
        self.reset_on_close = True
        self.close_connection = True

    def pause(self, gen, rule=None, seconds=HOLD_LIMIT):
        """Waits; False when the server went down meanwhile (the caller then drops the request)."""
        st = self.server.state
        with st.lock:
            st.cond.wait_for(lambda: st.down_gen != gen or (rule is not None and rule["released"]), seconds)
            return st.down_gen == gen

    def serve_external(self):
        st = self.server.state
        with st.lock:
            gen, down = st.down_gen, st.down
            rule = None if down else st.match_rule(self.command, self.decoded_path, self.raw_query)
        rule = rule or {}
        if down or rule.get("drop"):
            body, complete = self.read_body(limit=int(rule.get("drop_after", 0)))
            with st.lock:
                st.record(self, body, complete, dropped=True)
            return self.reset_connection()
        body, complete = self.read_body()
        with st.lock:
            st.record(self, body, complete)
        if not complete:
            self.close_connection = True
            return
        if rule.get("hold") and not self.pause(gen, rule):
            return self.reset_connection()
        if rule.get("delay") and not self.pause(gen, seconds=float(rule["delay"])):
            return self.reset_connection()
        if "status" in rule:
            status, headers, out = self.canned(rule)
        else:
            try:
                status, headers, out = self.route(body)
            except Exception as e:  # a fault of this server must show, not hang the test
                if self.server.verbose:
                    import traceback
                    traceback.print_exc()
                status, headers, out = answer(500, {"error": "fake server fault: %r" % e})
        for name, value in (rule.get("headers") or {}).items():
            set_header(headers, name, value)
        self.send_answer(status, headers, out, rule, gen)

    def canned(self, rule):
        status = int(rule["status"])
        if "json" in rule:
            return answer(status, json.dumps(rule["json"]), content_type=rule.get("content_type", "application/json"))
        if "size" in rule:
            return status, [("Content-Type", rule.get("content_type", "application/octet-stream"))], \
                Body(size=int(rule["size"]), seed=int(rule.get("seed", 0)))
        if "body_b64" in rule or "body" in rule:
            data = base64.b64decode(rule["body_b64"]) if "body_b64" in rule else rule["body"].encode()
            return answer(status, data, content_type=rule.get("content_type", "text/plain; charset=utf-8"))
        reason = self.responses.get(status, ("",))[0]
        return answer(status, {"error": reason} if status >= 400 else None)

    def send_answer(self, status, headers, body, rule, gen):
        if rule.get("gzip"):
            body = Body(gzip.compress(body.read_all()))
            set_header(headers, "Content-Encoding", "gzip")
        if rule.get("br"):
            set_header(headers, "Content-Encoding", "br")
        no_body = self.command == "HEAD" or status in (204, 304) or status < 200
        chunked = rule.get("chunked") and not no_body
        if chunked:
            set_header(headers, "Transfer-Encoding", "chunked")
        elif status not in (204, 304) and not any(k.lower() == "content-length" for k, _ in headers):
            set_header(headers, "Content-Length", body.size)
        self.send_response(status)
        for name, value in headers:
            # Header values go out as UTF-8 bytes (file names); http.server writes latin-1.
            self.send_header(name, value.encode("utf-8").decode("latin-1"))
        self.end_headers()
        if no_body:
            return
        half = body.size // 2 if rule.get("cut") or rule.get("stall") else body.size
        self.write_body(body, 0, half, chunked)
        if rule.get("cut"):
            self.close_connection = True
            return
        if rule.get("stall"):
            self.wfile.flush()
            if not self.pause(gen, rule):
                return self.reset_connection()
            self.write_body(body, half, body.size, chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def write_body(self, body, start, end, chunked):
        for chunk in body.chunks(start, end):
            if chunked:
                self.wfile.write(b"%x\r\n" % len(chunk) + bytes(chunk) + b"\r\n")
            else:
                self.wfile.write(chunk)

    # --- the document server's API ---

    def authed(self):
        """(user, token info) for a valid bearer token, else None."""
        auth = self.headers.get("Authorization", "")
        token = auth[7:].strip() if auth[:7].lower() == "bearer " else self.args.get("token", "")
        st = self.server.state
        info = st.tokens.get(token)
        if not info or info["revoked"] or (info["exp"] and info["exp"] < time.time()):
            return None
        user = st.users.get(info["user_id"])
        return (user, dict(info, token=token)) if user else None

    def route(self, body):
        p, m = self.decoded_path, self.command
        if p == "/api/health":
            return answer(200, {"status": "ok"})
        if p.startswith("/api/"):
            upload = self.parse_upload(body) if (p, m) == ("/api/documents", "POST") else None
            with self.server.state.lock:
                return self.api(p, m, body, upload)
        if p == "/app" or p.startswith("/app/"):
            with self.server.state.lock:
                return self.web_app(p, m)
        if UPDATE_RE.match(p) and m in ("GET", "HEAD"):
            with self.server.state.lock:
                update = dict(self.server.state.update)
            if update["release"] is None:
                return answer(update["status"])
            return answer(update["status"], update["release"])
        if p == "/" and m in ("GET", "HEAD"):
            return answer(302, "", [("Location", "http://%s/app/" % self.headers.get("Host", ""))], "text/plain")
        return answer(404, {"error": "not found"})

    def api(self, p, m, body, upload):
        st = self.server.state
        reading = m in ("GET", "HEAD")
        if p == "/api/setup/status" and reading:
            return answer(200, {"needs_setup": not st.users, "setup_complete": bool(st.users)})
        if p == "/api/auth/signup/status" and reading:
            return answer(200, {"enabled": True})
        if p == "/api/auth/logout":
            who = self.authed()
            if not who:
                return answer(401, {"error": "unauthorized"})
            st.tokens[who[1]["token"]]["revoked"] = True
            return answer(200, {"ok": True})
        if m == "POST" and (p.startswith("/api/auth/") or p.startswith("/api/setup")):
            try:
                a = json.loads(body or b"{}")
                assert isinstance(a, dict)
            except (ValueError, AssertionError):
                return answer(400, {"error": "bad request"})
            if p == "/api/auth/login":
                email_, password = str(a.get("email", "")).lower(), a.get("password")
                for user in st.users.values():
                    if user["email"].lower() == email_ and user["password"] == password:
                        return answer(200, st.signin_answer(user))
                return answer(401, {"error": "invalid email or password"})
            if p == "/api/auth/signup" or p.startswith("/api/setup"):
                if p != "/api/auth/signup" and st.users:
                    return answer(409, {"error": "already set up"})
                if not a.get("email") or not a.get("password"):
                    return answer(400, {"error": "email and password are required"})
                if any(u["email"].lower() == str(a["email"]).lower() for u in st.users.values()):
                    return answer(409, {"error": "email already registered"})
                fields = {k: a[k] for k in ("email", "password", "name", "org_name") if a.get(k)}
                if p == "/api/auth/signup":
                    fields["org_id"] = "org-" + uuid.uuid4().hex[:8]
                made = st.ctl_users(fields)
                return answer(200, st.signin_answer(st.users[made["user_id"]]))
        if p.startswith("/api/auth/"):
            return answer(404, {"error": "not found"})
        who = self.authed()
        if not who:
            return answer(401, {"error": "unauthorized"})
        user, token = who
        # Sorted only where a list is answered: a detail request must not cost a sort of them all.
        rows = lambda: sorted((d["row"] for d in st.visible(user)),
                              key=lambda r: (time_key(r.get("created_at")), str(r.get("id"))), reverse=True)
        if p == "/api/me" and reading:
            return answer(200, merge({"user_id": user["user_id"], "org_id": user["org_id"],
                                      "org_name": user["org_name"], "email": user["email"], "name": user["name"],
                                      "role": user["role"],
                                      "expires_at": rfc3339(token["exp"]) if token["exp"] else ""}, user["me"]))
        if p == "/api/home" and reading:
            listed = rows()
            return answer(200, {"user": {"user_id": user["user_id"], "name": user["name"]}, "recent": listed[:5],
                                "document_count": len(listed), "todo_count": sum(1 for r in listed if r.get("in_todo"))})
        if p == "/api/documents/todo/count" and reading:
            return answer(200, {"count": sum(1 for r in rows() if r.get("in_todo"))})
        if p == "/api/oracle/history" and reading:
            return answer(200, {"history": st.history.get(user["user_id"], [])[::-1]})
        if p == "/api/ask" and m == "POST":
            try:
                question = str(json.loads(body).get("question", ""))
            except (ValueError, AttributeError):
                return answer(400, {"error": "bad request"})
            reply = {"question": question, "answer": "Fake answer to: " + question, "sources": [],
                     "usage_usd": 0, "duration_ms": 1, "mode": "online"}
            st.history.setdefault(user["user_id"], []).append(
                {"question": question, "answer": reply["answer"], "created_at": rfc3339(time.time())})
            return answer(200, reply)
        if p == "/api/documents" and reading:
            listed = rows()
            return answer(200, {"documents": self.page(listed), "total": len(listed)})
        if p == "/api/documents" and m == "POST":
            return self.upload(user, upload)
        found = DOC_RE.match(p)
        if found and reading:
            doc = st.docs.get(found.group(1))
            if doc is None or not st.sees(user, doc):
                return answer(404, {"error": "document not found"})
            if found.group(2) == "text":
                return answer(200, {"text": doc["text"]})
            if found.group(2) == "file":
                headers = [("Content-Type", doc["content_type"]), ("ETag", '"%s"' % doc["sha256"])]
                cd = disposition(doc["disposition"], doc["filename"])
                return 200, headers + ([("Content-Disposition", cd)] if cd else []), doc["file"]
            return answer(200, doc["detail"] if doc["detail"] is not None else doc["row"])
        return answer(404, {"error": "not found"})

    def page(self, rows):
        try:
            limit = min(max(int(self.args.get("limit", 50)), 1), 500)
        except ValueError:
            limit = 50
        before = self.args.get("before")
        if before:
            # Strictly after the cursor row: older, or as old with a smaller id.
            cursor = (time_key(before), self.args.get("before_id", ""))
            rows = [r for r in rows if (time_key(r.get("created_at")), str(r.get("id"))) < cursor]
        return rows[:limit]

    def parse_upload(self, body):
        """(file name, content type, bytes) of the "file" part, or an error text."""
        ctype = self.headers.get("Content-Type", "")
        if not ctype.lower().startswith("multipart/"):
            return "expected a multipart upload"
        if len(body) > BIG_UPLOAD:
            return self.parse_big_upload(ctype, body)
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
        part = next((x for x in (msg.iter_parts() if msg.is_multipart() else [])
                     if x.get_param("name", header="content-disposition") == "file"), None)
        if part is None:
            return "no file part"
        name = re.split(r"[/\\]", part.get_filename() or "upload")[-1]
        return name, str(part.get("Content-Type", "application/octet-stream")), part.get_payload(decode=True) or b""

    @staticmethod
    def parse_big_upload(ctype, body):
        """The same for a body too big for the email parser: plain CRLF parts, quoted parameters."""
        found = re.search(r'boundary="?([^";]+)"?', ctype)
        if not found:
            return "no file part"
        delim = b"\r\n--" + found.group(1).encode("latin-1")
        at = body.find(delim[2:])
        while at >= 0:
            head_end = body.find(b"\r\n\r\n", at)
            end = body.find(delim, head_end)
            if head_end < 0 or end < 0:
                break
            head = body[at:head_end].decode("utf-8", "replace")
            if re.search(r'(?i)content-disposition:\s*form-data;.*\bname="file"', head):
                name = re.search(r'filename="([^"]*)"', head)
                part_type = re.search(r"(?im)^content-type:\s*(\S+)", head)
                return (re.split(r"[/\\]", name.group(1) if name else "upload")[-1],
                        part_type.group(1) if part_type else "application/octet-stream",
                        body[head_end + 4:end])
            at = body.find(delim[2:], end + 2)
        return "no file part"

    def upload(self, user, parsed):
        if isinstance(parsed, str):
            return answer(400, {"error": parsed})
        name, ctype, data = parsed
        st = self.server.state
        sha = hashlib.sha256(data).hexdigest()
        same = next((d for d in st.visible(user) if d["sha256"] == sha), None)
        doc = same or st.add_document({
            "org_id": user["org_id"], "user_id": user["user_id"], "filename": name, "body": Body(data),
            "content_type": ctype, "row": {"ocr_status": "pending", "ai_status": "pending",
                                           "embed_status": "pending", "doc_type": ""}})
        return answer(200, {"document_id": doc["id"], "deduped": same is not None, "sha256": sha,
                            "document": doc["row"]})

    def web_app(self, p, m):
        if m not in ("GET", "HEAD"):
            return answer(405, "method not allowed\n", content_type="text/plain; charset=utf-8")
        if p == "/app":
            return answer(301, "", [("Location", "/app/")], "text/plain")
        app = self.server.state.app
        if p.startswith("/app/assets/"):
            if p[len("/app/assets/"):] not in app["assets"]:
                return answer(404, "404 page not found\n", content_type="text/plain; charset=utf-8")
            ctype, data = app["assets"][p[len("/app/assets/"):]]
            return answer(200, data, [("Cache-Control", "public, max-age=31536000, immutable")], ctype)
        if "." in p.rstrip("/").rsplit("/", 1)[-1]:
            if p == "/app/favicon.ico":
                return answer(200, b"\x00\x00\x01\x00fake icon", [("Cache-Control", "public, max-age=3600")],
                              "image/x-icon")
            return answer(404, "404 page not found\n", content_type="text/plain; charset=utf-8")
        html = app["html"].encode()
        etag = '"%s"' % hashlib.sha256(html).hexdigest()[:16]
        return answer(200, html, [("Cache-Control", "no-cache"), ("ETag", etag),
                                  ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")], "text/html; charset=utf-8")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients that reset their connections are normal here; a full stderr pipe nobody reads is not.
        if self.verbose:
            super().handle_error(request, client_address)


def watch_stdin():
    # End of standard input means the test that started us is gone.
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="fake document server for the agent's tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stay", action="store_true", help="keep running at the end of standard input")
    parser.add_argument("--verbose", action="store_true", help="log requests to standard error")
    args = parser.parse_args()
    # Before the port line: a test may send SIGTERM as soon as it has read it.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(("127.0.0.1", args.port), Handler)
    server.state, server.verbose = State(), args.verbose
    print("FAKE_SERVER_PORT %d" % server.server_address[1], flush=True)
    if not args.stay:
        threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
