#include "http/answers.h"

#include <algorithm>
#include <sstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "http/paths.h"

namespace quillo::http {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The Location of a redirect to a local path. Besides the bytes outside
// ASCII, control bytes and "\" are encoded too: browsers drop tabs and line
// feeds from URLs and read "/\" as "//", either of which would turn a local
// path into another site's address.
std::string locationOf(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q);
    url = url.substr(0, q);
  }
  std::string path = url.empty() ? "/" : cleanSlashPath(url);
  if (!url.empty() && url.back() == '/' && path.back() != '/') path += '/';
  path += query;
  std::string out;
  for (unsigned char c : path) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '\\') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads at most `limit` bytes; what is left of the stream stays unread.
Result<std::string> readUpTo(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

namespace {

// A body known whole: with its length the answer goes out in one send, not
// as a chunk and then the chunked body's end.
void writeWhole(ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

void writeJSONText(ResponseWriter& w, int status, std::string_view encoded) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  writeWhole(w, status, std::string(encoded) + "\n");
}

void writeJSON(ResponseWriter& w, int status, const Json& v) {
  writeJSONText(w, status, EncodeJSON(v));
}

void writeJSON(ResponseWriter& w, int status, const JsonMap& v) {
  writeJSONText(w, status, EncodeJSON(v));
}

void writePlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  writeWhole(w, status, std::string(text) + "\n");
}

void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string loc = locationOf(url);
  bool hadType = w.Header().Has("Content-Type");
  w.Header().Set("Location", loc);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  if (!hadType && r.method == "GET") {
    return writeWhole(
        w, status,
        "<a href=\"" + htmlEscape(loc) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
  w.WriteHeader(status);
}

bool activeContentType(std::string_view contentType) {
  std::string type = AsciiLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
  return type.empty() || type == "text/html" || type == "application/xhtml+xml" ||
         type == "text/xml" || type == "application/xml" || type == "text/xsl" ||
         HasSuffix(type, "+xml");
}

void asAttachment(Headers& h) {
  std::string d = h.Get("Content-Disposition");
  auto semi = d.find(';');
  h.Set("Content-Disposition",
        semi == std::string::npos ? std::string("attachment") : "attachment" + d.substr(semi));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "sandbox; default-src 'none'");
}

std::string attachmentDisposition(std::string_view filename) {
  if (filename.empty()) return "attachment";
  // Unreserved characters are attribute characters as they are.
  return "attachment; filename*=UTF-8''" +
         boost::urls::encode(filename, boost::urls::unreserved_chars);
}

Result<void> jsonBody(Request& r, Json& dst) {
  auto body = readUpTo(r.Body(), kSmallBodyLimit);
  if (!body) return Fail(body.error());
  if (auto shallow = CheckJSONDepth(*body); !shallow) return Fail(shallow.error());
  // One value from the front; a value cut by the limit ends the input early.
  std::istringstream in(*body);
  try {
    Json v;
    in >> v;
    dst = std::move(v);
  } catch (const Json::parse_error& e) {
    // The parser stands past the last byte when the input ended inside the value.
    if (e.byte > body->size()) return Fail(ErrUnexpectedEOF());
    return Fail(std::string(e.what()));
  }
  return Ok();
}

}  // namespace quillo::http
