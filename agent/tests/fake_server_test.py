#!/usr/bin/env python3
"""Self-test of fake_server.py: starts it as a child process and talks to it over HTTP."""

import base64
import email.message
import errno
import gzip
import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_server.py")


def own_connection(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def stop(proc):
    proc.stdin.close()
    code = proc.wait(timeout=10)
    proc.stdout.close()
    return code


def start_server(*args):
    proc = subprocess.Popen([sys.executable, SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if not line.startswith("FAKE_SERVER_PORT "):
        proc.kill()
        raise RuntimeError("bad first line %r" % line)
    return proc, int(line.split()[1])


def setUpModule():
    global PROC, PORT
    PROC, PORT = start_server()


def tearDownModule():
    stop(PROC)


def request(method, path, body=None, headers=None, token=None, conn=None):
    """(status, headers message, body bytes) on a fresh connection unless one is given."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    headers = dict(headers or {})
    if token:
        headers["Authorization"] = "Bearer " + token
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        if own:
            conn.close()


def ctl(op, data=None, method="POST"):
    if data is None and method == "POST":
        data = {}
    status, _, body = request(method, "/__control/" + op, body=data)
    if status != 200:
        raise AssertionError("control %s answered %d: %s" % (op, status, body))
    return json.loads(body)


def api(method, path, token=None, body=None, headers=None):
    status, headers, data = request(method, path, body=body, headers=headers, token=token)
    return status, headers, (json.loads(data) if data and "json" in headers.get("Content-Type", "") else data)


def claims(token):
    middle = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(middle + "=" * (-len(middle) % 4)))


def pattern(i, seed):
    return (131 * i + seed + i // 65536) % 256


def multipart(fields, boundary="xYzBoUnDaRy42"):
    """fields: (name, filename header params or None, content type or None, bytes)."""
    out = b""
    for name, disp_extra, ctype, data in fields:
        out += b"--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="' + name.encode() + b'"'
        out += (b"; " + disp_extra.encode()) if disp_extra else b""
        out += b"\r\n" + (b"Content-Type: " + ctype.encode() + b"\r\n" if ctype else b"") + b"\r\n" + data + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n", "multipart/form-data; boundary=" + boundary


class Base(unittest.TestCase):
    def setUp(self):
        ctl("reset")


class Lifecycle(unittest.TestCase):
    def test_exits_at_end_of_standard_input(self):
        proc, port = start_server()
        conn = own_connection(port)
        self.assertEqual(request("GET", "/api/health", conn=conn)[0], 200)
        conn.close()
        self.assertEqual(stop(proc), 0)

    def test_exits_on_sigterm(self):
        proc, _ = start_server()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)
        stop(proc)

    def test_first_line_is_the_only_output(self):
        proc, port = start_server("--verbose")
        conn = own_connection(port)
        request("GET", "/api/health", conn=conn)
        conn.close()
        proc.stdin.close()
        self.assertEqual(proc.stdout.read(), b"")
        stop(proc)


class Control(Base):
    def test_log_records_requests_in_full(self):
        body = bytes(range(256))
        request("PUT", "/api/anything?x=1&y=%20z", body=body, headers={"X-Test": "a", "Content-Type": "app/bin"})
        entry = ctl("requests", method="GET")["requests"][-1]
        self.assertEqual((entry["method"], entry["target"], entry["path"], entry["query"]),
                         ("PUT", "/api/anything?x=1&y=%20z", "/api/anything", "x=1&y=%20z"))
        self.assertEqual(entry["headers"]["x-test"], "a")
        self.assertEqual(base64.b64decode(entry["body_b64"]), body)
        self.assertEqual((entry["body_size"], entry["body_sha256"]), (256, hashlib.sha256(body).hexdigest()))
        self.assertIsNone(entry["body"])  # not UTF-8
        self.assertTrue(entry["complete"])

    def test_log_filters_and_clear(self):
        for path in ("/api/a", "/api/a/b", "/api/c"):
            request("GET", path)
        self.assertEqual([e["path"] for e in ctl("requests?path=/api/a", method="GET")["requests"]], ["/api/a"])
        self.assertEqual(len(ctl("requests?path=/api/a&prefix=1", method="GET")["requests"]), 2)
        first = ctl("requests", method="GET")["requests"][0]["seq"]
        self.assertEqual(len(ctl("requests?since=%d" % first, method="GET")["requests"]), 2)
        self.assertNotIn("body_b64", ctl("requests?bodies=0", method="GET")["requests"][0])
        ctl("requests/clear")
        self.assertEqual(ctl("requests", method="GET")["requests"], [])
        self.assertEqual(ctl("requests?path=/__control/requests", method="GET")["requests"], [])

    def test_wait_blocks_until_the_request_arrives(self):
        done = threading.Event()
        waiter = threading.Thread(target=lambda: (ctl("wait?path=/api/late&count=2&timeout=20", method="GET")["ok"]
                                                  and done.set()))
        waiter.start()
        request("GET", "/api/late")
        self.assertFalse(done.is_set())
        request("GET", "/api/late")
        waiter.join(20)
        self.assertTrue(done.is_set())
        self.assertEqual(ctl("wait?path=/api/never&timeout=0.1", method="GET"), {"ok": False, "count": 0})

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        for _ in range(3):
            self.assertEqual(request("GET", "/api/health", conn=conn)[0], 200)
        conn.close()
        ports = {e["client_port"] for e in ctl("requests", method="GET")["requests"]}
        self.assertEqual(len(ports), 1)

    def test_bad_control_requests(self):
        self.assertEqual(request("POST", "/__control/nothing", body=b"{}")[0], 404)
        self.assertEqual(request("POST", "/__control/users", body=b"{nope")[0], 400)
        self.assertEqual(request("POST", "/__control/rules", body=b"{}")[0], 400)

    def test_reset_forgets_users_documents_and_rules(self):
        user = ctl("users")
        ctl("documents", {"id": "doc-keep-1"})
        ctl("rules", {"path": "/api/health", "status": 500})
        ctl("reset")
        self.assertEqual(api("GET", "/api/me", user["token"])[0], 401)
        self.assertEqual(ctl("documents", method="GET")["documents"], [])
        self.assertEqual(api("GET", "/api/health")[0], 200)


class Auth(Base):
    def test_login_answer_and_jwt_shaped_token(self):
        ctl("users", {"user_id": "u-1", "org_id": "o-1", "org_name": "Acme", "email": "Dana@example.com",
                      "password": "pw", "name": "Dana", "expires_in": 3600})
        status, _, ans = api("POST", "/api/auth/login", body={"email": "dana@example.com", "password": "pw"})
        self.assertEqual(status, 200)
        self.assertEqual({k: ans[k] for k in ("user_id", "org_id", "org_name", "email", "name")},
                         {"user_id": "u-1", "org_id": "o-1", "org_name": "Acme", "email": "Dana@example.com",
                          "name": "Dana"})
        parts = ans["token"].split(".")
        self.assertEqual(len(parts), 3)
        self.assertFalse(any("=" in p for p in parts))
        c = claims(ans["token"])
        self.assertEqual(c["sub"], "u-1")
        self.assertAlmostEqual(c["exp"], time.time() + 3600, delta=60)
        self.assertEqual(ans["expires_at"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(c["exp"])))
        self.assertEqual(api("POST", "/api/auth/login", body={"email": "dana@example.com", "password": "no"})[0], 401)

    def test_me_with_header_or_query_token(self):
        user = ctl("users", {"name": "Noa"})
        self.assertEqual(api("GET", "/api/me", user["token"])[2]["name"], "Noa")
        status, _, me = api("GET", "/api/me?token=" + user["token"])
        self.assertEqual((status, me["user_id"], me["org_id"]), (200, user["user_id"], user["org_id"]))
        self.assertEqual(api("GET", "/api/me")[0], 401)
        self.assertEqual(api("GET", "/api/me", "not.a.token")[0], 401)

    def test_tokens_stop_working(self):
        user = ctl("users")
        second = ctl("tokens", {"user_id": user["user_id"]})["token"]
        expired = ctl("tokens", {"user_id": user["user_id"], "exp": int(time.time()) - 10})["token"]
        self.assertEqual(api("GET", "/api/me", expired)[0], 401)
        self.assertEqual(ctl("tokens/revoke", {"token": second}), {"revoked": 1})
        self.assertEqual(api("GET", "/api/me", second)[0], 401)
        self.assertEqual(api("GET", "/api/me", user["token"])[0], 200)
        self.assertEqual(api("POST", "/api/auth/logout", user["token"])[0], 200)
        self.assertEqual(api("GET", "/api/me", user["token"])[0], 401)
        self.assertEqual(api("POST", "/api/auth/logout", user["token"])[0], 401)

    def test_answers_can_be_reshaped(self):
        user = ctl("users", {"me": {"token": "from-me", "role": None}, "signin": {"expires_at": None}})
        me = api("GET", "/api/me", user["token"])[2]
        self.assertEqual(me["token"], "from-me")
        self.assertNotIn("role", me)
        ans = api("POST", "/api/auth/login", body={"email": user["email"], "password": user["password"]})[2]
        self.assertNotIn("expires_at", ans)
        ctl("users", {"user_id": user["user_id"], "me": {"name": "Renamed"}})
        self.assertEqual(api("GET", "/api/me", user["token"])[2]["name"], "Renamed")
        self.assertEqual(claims(ctl("tokens", {"user_id": user["user_id"], "exp": 0})["token"])["exp"], 0)

    def test_setup_then_signup(self):
        self.assertTrue(api("GET", "/api/setup/status")[2]["needs_setup"])
        status, _, ans = api("POST", "/api/setup", body={"email": "a@x.io", "password": "p", "org_name": "First"})
        self.assertEqual((status, ans["org_name"]), (200, "First"))
        self.assertTrue(ans["token"] and ans["user_id"] and ans["org_id"])
        self.assertEqual(api("POST", "/api/setup", body={"email": "b@x.io", "password": "p"})[0], 409)
        self.assertFalse(api("GET", "/api/setup/status")[2]["needs_setup"])
        self.assertEqual(api("GET", "/api/auth/signup/status")[2], {"enabled": True})
        status, _, other = api("POST", "/api/auth/signup", body={"email": "b@x.io", "password": "p"})
        self.assertEqual(status, 200)
        self.assertNotEqual(other["org_id"], ans["org_id"])
        self.assertEqual(api("POST", "/api/auth/signup", body={"email": "B@x.io", "password": "p"})[0], 409)


class Documents(Base):
    def setUp(self):
        super().setUp()
        self.user = ctl("users", {"org_id": "org-1"})
        self.token = self.user["token"]

    def list_all(self, limit):
        rows, path = [], "/api/documents?limit=%d" % limit
        while True:
            page = api("GET", path, self.token)[2]["documents"]
            rows += page
            if len(page) < limit:
                return rows
            last = page[-1]
            path = "/api/documents?limit=%d&before=%s&before_id=%s" % (
                limit, urllib.parse.quote(last["created_at"], safe=""), urllib.parse.quote(last["id"], safe=""))

    def test_paging_newest_first_by_time_then_id(self):
        ctl("documents", {"count": 5})
        ctl("documents", {"documents": [{"id": "tie-aaaaaaaa", "created_at": "2020-01-01T00:00:00Z"},
                                        {"id": "tie-bbbbbbbb", "created_at": "2020-01-01T00:00:00Z"},
                                        {"id": "tie-cccccccc", "created_at": "2020-01-01T00:00:00.000Z"}]})
        ctl("documents", {"id": "foreign-org-1", "org_id": "org-2"})
        ctl("documents", {"id": "other-user-1", "user_id": "someone-else"})
        for limit in (1, 2, 3, 500):
            ids = [r["id"] for r in self.list_all(limit)]
            self.assertEqual(ids, ["doc-000005", "doc-000004", "doc-000003", "doc-000002", "doc-000001",
                                   "tie-cccccccc", "tie-bbbbbbbb", "tie-aaaaaaaa"], "limit %d" % limit)
        row = api("GET", "/api/documents?limit=1", self.token)[2]["documents"][0]
        for member in ("id", "filename", "created_at", "file_size_bytes", "doc_type"):
            self.assertIn(member, row)
        self.assertEqual(len(api("GET", "/api/documents?limit=abc", self.token)[2]["documents"]), 8)
        self.assertEqual(api("GET", "/api/documents", None)[0], 401)

    def test_details_text_and_file(self):
        ctl("documents", {"id": "doc-plain-01", "text": "hello text", "file_text": "PDFBYTES",
                          "detail": {"title": "Custom", "tags": ["x"]}, "row": {"doc_type": "contract", "extra": 1}})
        ctl("documents", {"id": "doc-plain-02"})
        self.assertEqual(api("GET", "/api/documents/doc-plain-01", self.token)[2], {"title": "Custom", "tags": ["x"]})
        self.assertEqual(api("GET", "/api/documents/doc-plain-02", self.token)[2]["id"], "doc-plain-02")
        self.assertEqual(api("GET", "/api/documents/doc-plain-01/text", self.token)[2], {"text": "hello text"})
        status, headers, data = api("GET", "/api/documents/doc-plain-01/file", self.token)
        self.assertEqual((status, data, headers["Content-Type"]), (200, b"PDFBYTES", "application/pdf"))
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="doc-plain-01.pdf"')
        row = api("GET", "/api/documents", self.token)[2]["documents"][1]
        self.assertEqual((row["doc_type"], row["extra"], row["file_size_bytes"]), ("contract", 1, 8))
        status, headers, data = request("HEAD", "/api/documents/doc-plain-01/file", token=self.token)
        self.assertEqual((status, headers["Content-Length"], data), (200, "8", b""))
        self.assertEqual(api("GET", "/api/documents/nothing-here/text", self.token)[0], 404)
        ctl("documents/delete", {"ids": ["doc-plain-01"]})
        self.assertEqual(api("GET", "/api/documents/doc-plain-01", self.token)[0], 404)

    def test_file_name_forms(self):
        name = 'חשבונית "מרץ".pdf'
        ctl("documents", {"id": "named-doc-1", "filename": "plain.pdf"})
        _, headers, _ = request("GET", "/api/documents/named-doc-1/file", token=self.token)
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="plain.pdf"')
        cases = [("ext", None), ("both", None), ("none", None),
                 ("inline; filename=raw.txt", "inline; filename=raw.txt")]
        for mode, literal in cases:
            with self.subTest(mode=mode):
                ctl("documents", {"id": "named-doc-1", "filename": name, "disposition": mode})
                _, headers, _ = request("GET", "/api/documents/named-doc-1/file", token=self.token)
                raw = headers.get("Content-Disposition")
                if mode == "none":
                    self.assertIsNone(raw)
                elif literal:
                    self.assertEqual(raw, literal)
                else:
                    self.assertTrue(raw.isascii())
                    ext = raw.split("filename*=UTF-8''", 1)[1]
                    self.assertEqual(urllib.parse.unquote(ext, errors="strict"), name)
                    if mode == "both":  # with a quoted ASCII stand-in before it
                        msg = email.message.EmailMessage()
                        msg["Content-Disposition"] = raw.split("; filename*=")[0]
                        self.assertEqual(msg.get_filename(), '??????? "???".pdf')

    def test_generated_large_file_streams_the_pattern(self):
        size, seed = 3 * 1024 * 1024 + 5, 17
        seeded = ctl("documents", {"id": "big-file-01", "size": size, "seed": seed, "filename": "big.bin"})
        status, headers, data = request("GET", "/api/documents/big-file-01/file", token=self.token)
        self.assertEqual((status, int(headers["Content-Length"]), len(data)), (200, size, size))
        self.assertEqual(hashlib.sha256(data).hexdigest(), seeded["documents"][0]["sha256"])
        for i in (0, 1, 255, 65535, 65536, 65537, 1 << 20, size - 1):
            self.assertEqual(data[i], pattern(i, seed), "byte %d" % i)
        self.assertEqual(api("GET", "/api/documents", self.token)[2]["documents"][0]["file_size_bytes"], size)

    def test_upload_joins_the_list(self):
        content = bytes(range(256)) * 3 + b"\r\n--xYzBoUnDaRy4\r\n"
        body, ctype = multipart([("note", None, None, b"hi"),
                                 ("file", "filename*=UTF-8''%D7%A9%D7%9C%D7%95%D7%9D.bin", "application/x-thing",
                                  content)])
        status, _, ans = api("POST", "/api/documents", self.token, body, {"Content-Type": ctype})
        self.assertEqual(status, 200)
        self.assertEqual((ans["deduped"], ans["sha256"]), (False, hashlib.sha256(content).hexdigest()))
        doc_id = ans["document_id"]
        row = api("GET", "/api/documents", self.token)[2]["documents"][0]
        self.assertEqual((row["id"], row["filename"], row["file_size_bytes"]), (doc_id, "שלום.bin", len(content)))
        status, headers, data = request("GET", "/api/documents/%s/file" % doc_id, token=self.token)
        self.assertEqual((data, headers["Content-Type"]), (content, "application/x-thing"))
        again = api("POST", "/api/documents", self.token, body, {"Content-Type": ctype})[2]
        self.assertEqual((again["deduped"], again["document_id"]), (True, doc_id))

    def test_upload_with_chunked_body_and_expect_continue(self):
        body, ctype = multipart([("file", 'filename="dir/sub/a.txt"', "text/plain", b"chunky " * 5000)])
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        pieces = (body[i:i + 4096] for i in range(0, len(body), 4096))
        conn.request("POST", "/api/documents", body=pieces, encode_chunked=True,
                     headers={"Content-Type": ctype, "Authorization": "Bearer " + self.token, "Expect": "100-continue"})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200, resp.read())
        conn.close()
        entry = ctl("requests?path=/api/documents&bodies=0", method="GET")["requests"][-1]
        self.assertEqual((entry["complete"], entry["body_sha256"]), (True, hashlib.sha256(body).hexdigest()))
        self.assertEqual(api("GET", "/api/documents", self.token)[2]["documents"][0]["filename"], "a.txt")

    def test_bad_uploads(self):
        body, ctype = multipart([("other", 'filename="x.txt"', None, b"x")])
        self.assertEqual(api("POST", "/api/documents", self.token, body, {"Content-Type": ctype})[2],
                         {"error": "no file part"})
        self.assertEqual(api("POST", "/api/documents", self.token, {"a": 1})[0], 400)
        self.assertEqual(api("POST", "/api/documents", None, body, {"Content-Type": ctype})[0], 401)

    def test_essentials_and_ask(self):
        ctl("documents", {"id": "todo-doc-01", "in_todo": True})
        ctl("documents", {"id": "done-doc-01"})
        self.assertEqual(api("GET", "/api/documents/todo/count", self.token)[2], {"count": 1})
        home = api("GET", "/api/home", self.token)[2]
        self.assertEqual((home["document_count"], home["todo_count"]), (2, 1))
        status, _, ans = api("POST", "/api/ask", self.token, {"question": "what is due?"})
        self.assertEqual((status, ans["question"], ans["mode"]), (200, "what is due?", "online"))
        self.assertTrue(ans["answer"])
        history = api("GET", "/api/oracle/history", self.token)[2]["history"]
        self.assertEqual([h["question"] for h in history], ["what is due?"])
        for path in ("/api/home", "/api/documents/todo/count", "/api/oracle/history"):
            self.assertEqual(api("GET", path)[0], 401, path)


class Faults(Base):
    def test_fail_with_status_a_number_of_times(self):
        ctl("rules", {"path": "/api/health", "status": 503, "times": 2})
        self.assertEqual([api("GET", "/api/health")[0] for _ in range(3)], [503, 503, 200])
        self.assertEqual(ctl("rules", method="GET")["rules"][0]["hits"], 2)

    def test_canned_answers_and_matching(self):
        ctl("rules", {"path": "/api/x/", "prefix": True, "method": "POST", "status": 201, "json": {"made": True},
                      "headers": {"Set-Cookie": "a=b", "Location": "/elsewhere"}})
        ctl("rules", {"path": "/api/documents", "query_contains": "before=", "status": 500})
        status, headers, ans = api("POST", "/api/x/y", body={})
        self.assertEqual((status, ans, headers["Set-Cookie"], headers["Location"]),
                         (201, {"made": True}, "a=b", "/elsewhere"))
        self.assertEqual(api("GET", "/api/x/y")[0], 401)  # the rule wants POST
        token = ctl("users")["token"]
        self.assertEqual(api("GET", "/api/documents?limit=5", token)[0], 200)
        self.assertEqual(api("GET", "/api/documents?limit=5&before=2020-01-01T00:00:00Z&before_id=a", token)[0], 500)
        ctl("rules/clear")
        ctl("rules", {"path": "/api/health", "headers": {"Content-Type": None, "X-Extra": "1"}})
        _, headers, _ = request("GET", "/api/health")
        self.assertEqual((headers.get("Content-Type"), headers["X-Extra"]), (None, "1"))

    def test_large_canned_body_with_declared_length(self):
        ctl("rules", {"path": "/api/big", "status": 200, "size": 1000, "seed": 3, "content_type": "application/x-big"})
        status, headers, data = request("GET", "/api/big")
        self.assertEqual((status, len(data), headers["Content-Type"]), (200, 1000, "application/x-big"))
        self.assertEqual(list(data[:3]), [pattern(i, 3) for i in range(3)])

    def test_delay(self):
        ctl("rules", {"path": "/api/health", "delay": 0.4, "times": 1})
        started = time.monotonic()
        self.assertEqual(api("GET", "/api/health")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)

    def test_cut_body(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                ctl("rules", {"path": "/api/big", "status": 200, "size": 10000, "cut": True, "chunked": chunked})
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
                conn.request("GET", "/api/big")
                resp = conn.getresponse()
                if not chunked:
                    self.assertEqual(resp.headers["Content-Length"], "10000")
                with self.assertRaises(http.client.IncompleteRead) as caught:
                    resp.read()
                self.assertEqual(len(caught.exception.partial), 5000)
                conn.close()
                ctl("rules/clear")

    def test_encodings_and_chunked_answer(self):
        plain = request("GET", "/app/")[2]
        ctl("rules", {"path": "/app/", "gzip": True, "times": 1})
        _, headers, data = request("GET", "/app/")
        self.assertEqual((headers["Content-Encoding"], int(headers["Content-Length"])), ("gzip", len(data)))
        self.assertEqual(gzip.decompress(data), plain)
        ctl("rules", {"path": "/app/", "br": True, "times": 1})
        _, headers, data = request("GET", "/app/")
        self.assertEqual((headers["Content-Encoding"], data), ("br", plain))
        ctl("rules", {"path": "/app/", "chunked": True, "times": 1})
        _, headers, data = request("GET", "/app/")
        self.assertEqual((headers["Transfer-Encoding"], headers.get("Content-Length"), data), ("chunked", None, plain))

    def test_drop_resets_the_connection(self):
        ctl("rules", {"path": "/api/health", "drop": True, "times": 1})
        with self.assertRaises(ConnectionResetError) as caught:
            request("GET", "/api/health")
        self.assertEqual(caught.exception.errno, errno.ECONNRESET)  # a reset, not a plain close
        self.assertEqual(api("GET", "/api/health")[0], 200)
        ctl("rules", {"path": "/api/documents", "drop": True, "drop_after": 100})
        with self.assertRaises(ConnectionError):
            request("POST", "/api/documents", body=b"z" * 1000000)
        entry = ctl("requests?path=/api/documents", method="GET")["requests"][-1]
        self.assertEqual((entry["dropped"], entry["complete"], entry["body_size"]), (True, False, 100))

    def test_hold_until_released(self):
        rule = ctl("rules", {"path": "/api/health", "hold": True})["id"]
        results = []
        held = threading.Thread(target=lambda: results.append(api("GET", "/api/health")[0]))
        held.start()
        self.assertTrue(ctl("wait?path=/api/health&timeout=20", method="GET")["ok"])
        held.join(0.2)
        self.assertEqual(results, [])
        ctl("release", {"id": rule})
        held.join(20)
        self.assertEqual(results, [200])
        self.assertEqual(api("GET", "/api/health")[0], 200)  # released rules stop holding

    def test_stall_midway_until_released(self):
        ctl("rules", {"path": "/api/big", "status": 200, "size": 4000, "stall": True})
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=20)
        sock.sendall(b"GET /api/big HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 2000:
            data += sock.recv(65536)
        head, got = data.split(b"\r\n\r\n", 1)
        self.assertEqual(len(got), 2000)
        sock.settimeout(0.2)
        with self.assertRaises(TimeoutError):
            sock.recv(1)
        ctl("release")
        sock.settimeout(20)
        while len(got) < 4000:
            got += sock.recv(65536)
        sock.close()
        self.assertEqual(list(got), [pattern(i, 0) for i in range(4000)])

    def test_down_and_up(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        self.assertEqual(request("GET", "/api/health", conn=conn)[0], 200)
        ctl("rules", {"path": "/api/slow", "status": 200, "hold": True})
        outcome = []

        def in_flight():
            try:
                outcome.append(request("GET", "/api/slow"))
            except ConnectionError as e:
                outcome.append(e)
        held = threading.Thread(target=in_flight)
        held.start()
        self.assertTrue(ctl("wait?path=/api/slow&timeout=20", method="GET")["ok"])
        ctl("down")
        held.join(20)
        self.assertIsInstance(outcome[0], ConnectionError)
        for method, body in (("GET", None), ("POST", b"x" * 100000)):
            with self.assertRaises(ConnectionError):
                request(method, "/api/health", body=body)
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            request("GET", "/api/health", conn=conn)  # a kept-alive connection fails too
        self.assertTrue(ctl("requests?path=/api/health", method="GET")["requests"][-1]["dropped"])
        ctl("up")
        self.assertEqual(api("GET", "/api/health")[0], 200)


class Pages(Base):
    def assets_of(self, text):
        import re
        return re.findall(r"/app/assets/([A-Za-z0-9_.-]+-[A-Za-z0-9_-]{6,}\.(?:js|css|woff2?))", text)

    def test_route_pages_name_hashed_assets(self):
        status, headers, page = request("GET", "/app/documents/42")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(request("GET", "/app/")[2], page)
        self.assertIn(b"</head>", page)
        seen, queue = set(), self.assets_of(page.decode())
        self.assertEqual(sorted(n.rsplit(".", 1)[1] for n in queue), ["css", "js"])
        while queue:
            name = queue.pop()
            seen.add(name)
            status, headers, data = request("GET", "/app/assets/" + name)
            self.assertEqual((status, headers["Cache-Control"]), (200, "public, max-age=31536000, immutable"))
            queue += [n for n in self.assets_of(data.decode("utf-8", "replace")) if n not in seen]
        self.assertEqual(len(seen), 4)  # the shell's two, a lazy chunk and a font
        self.assertEqual(request("GET", "/app/assets/index-0000000000.js")[0], 404)
        self.assertEqual(request("POST", "/app/")[0], 405)
        self.assertEqual(request("GET", "/app/favicon.ico")[0], 200)
        self.assertEqual(request("HEAD", "/app/")[2], b"")

    def test_new_version_changes_asset_names(self):
        before = self.assets_of(request("GET", "/app/")[2].decode())
        ctl("app", {"version": "2"})
        after = self.assets_of(request("GET", "/app/")[2].decode())
        self.assertFalse(set(before) & set(after))
        ctl("app", {"html": "<html>no head</html>", "assets": {"main-abcdef12.js": {"text": "1"}}})
        self.assertEqual(request("GET", "/app/x")[2], b"<html>no head</html>")
        self.assertEqual(request("GET", "/app/assets/main-abcdef12.js")[2], b"1")

    def test_update_path(self):
        path = "/desktop/update/windows/x86_64/0.1.11"
        self.assertEqual(request("GET", path)[:3:2], (204, b""))
        release = {"version": "0.2.0", "notes": "n", "pub_date": "2024-05-01T00:00:00Z",
                   "platforms": {"windows-x86_64": {"url": "http://x/p.exe", "signature": "sig"}}}
        ctl("update", {"release": release})
        self.assertEqual(api("GET", path)[::2], (200, release))
        ctl("update", {"release": None})
        self.assertEqual(request("GET", path)[0], 204)

    def test_other_paths(self):
        self.assertEqual(api("GET", "/api/health")[::2], (200, {"status": "ok"}))
        self.assertEqual(api("GET", "/nope")[::2], (404, {"error": "not found"}))
        token = ctl("users")["token"]
        self.assertEqual(api("GET", "/api/unknown", token)[0], 404)
        status, headers, _ = request("GET", "/")
        self.assertEqual((status, headers["Location"]), (302, "http://127.0.0.1:%d/app/" % PORT))


if __name__ == "__main__":
    unittest.main()
