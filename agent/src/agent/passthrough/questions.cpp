/*
 * Answers a question through the server or, when that brings no answer, with a Markdown list of
 * matching local documents. The body is read whole into memory first, because the same bytes are
 * sent on and may later be parsed here. handleAsk then tries relayForward, and only when that has
 * written nothing does it search, pick the language from the question and build the text and its
 * sources from one list of hits.
 */
#include "agent/passthrough/questions.h"

#include <utf8proc.h>

#include <chrono>
#include <string>

#include "agent/passthrough/offline.h"
#include "agent/passthrough/relay.h"
#include "base/io.h"
#include "base/json.h"
#include "http/answers.h"

namespace quillo::agent {

namespace {

constexpr int kMaxSources = 8;

// Both opening texts end in a blank line, so that the numbered list added to them starts a
// Markdown block of its own.
constexpr std::string_view kFoundEn =
    "**You're offline**, so there's no AI answer right now. These documents on this computer "
    "match your question:\n\n";
constexpr std::string_view kFoundHe =
    "**\u05d0\u05d9\u05df \u05d7\u05d9\u05d1\u05d5\u05e8 \u05dc\u05e9\u05e8\u05ea**, \u05d5\u05dc"
    "\u05db\u05df \u05d0\u05d9\u05df \u05db\u05e8\u05d2\u05e2 \u05ea\u05e9\u05d5\u05d1\u05ea AI. "
    "\u05d0\u05dc\u05d4 \u05d4\u05de\u05e1\u05de\u05db\u05d9\u05dd \u05d1\u05de\u05d7\u05e9\u05d1 "
    "\u05d4\u05d6\u05d4 \u05e9\u05de\u05ea\u05d0\u05d9\u05de\u05d9\u05dd \u05dc\u05e9\u05d0\u05dc"
    "\u05d4:\n\n";
constexpr std::string_view kNoneEn =
    "**You're offline**, so there's no AI answer right now \u2014 and no document on this "
    "computer matches. Try other words, or ask again once you're back online.";
constexpr std::string_view kNoneHe =
    "**\u05d0\u05d9\u05df \u05d7\u05d9\u05d1\u05d5\u05e8 \u05dc\u05e9\u05e8\u05ea**, \u05d5\u05dc"
    "\u05db\u05df \u05d0\u05d9\u05df \u05db\u05e8\u05d2\u05e2 \u05ea\u05e9\u05d5\u05d1\u05ea AI "
    "\u2014 \u05d5\u05d4\u05de\u05e1\u05de\u05db\u05d9\u05dd \u05d1\u05de\u05d7\u05e9\u05d1 "
    "\u05d4\u05d6\u05d4 \u05dc\u05d0 \u05de\u05ea\u05d0\u05d9\u05de\u05d9\u05dd \u05dc\u05e9\u05d0"
    "\u05dc\u05d4. \u05e0\u05e1\u05d5 \u05de\u05d9\u05dc\u05d9\u05dd \u05d0\u05d7\u05e8\u05d5"
    "\u05ea, \u05d0\u05d5 \u05e9\u05d0\u05dc\u05d5 \u05e9\u05d5\u05d1 \u05db\u05e9\u05d4\u05d7"
    "\u05d9\u05d1\u05d5\u05e8 \u05d9\u05d7\u05d6\u05d5\u05e8.";

// The code points of the Hebrew script.
bool hebrewCodePoint(utf8proc_int32_t c) {
  return (c >= 0x0591 && c <= 0x05C7) || (c >= 0x05D0 && c <= 0x05EA) ||
         (c >= 0x05EF && c <= 0x05F4) || (c >= 0xFB1D && c <= 0xFB36) ||
         (c >= 0xFB38 && c <= 0xFB3C) || c == 0xFB3E || c == 0xFB40 || c == 0xFB41 || c == 0xFB43 ||
         c == 0xFB44 || (c >= 0xFB46 && c <= 0xFB4F);
}

// A request body from memory.
class BytesReader final : public Reader {
 public:
  // Keeps only a view: the text must outlive the reader and stay unchanged while it is read.
  explicit BytesReader(std::string_view s) : s_(s) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    n = std::min(n, s_.size());
    s_.copy(static_cast<char*>(buf), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// At most `limit` + 1 bytes of `r`: more than `limit` tells a body too long.
Result<std::string> readBounded(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16 << 10];
  while (out.size() <= limit) {
    // The read may pass the limit by one byte and no more: with a limit of 10 and 8 bytes held it
    // asks for at most 3, and 11 bytes then end the loop and show that the body is too long.
    auto k = r.Read(buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (!k) return Fail(k.error());
    if (*k == 0) break;
    out.append(buf, *k);
  }
  return out;
}

Json sourceOf(const index::Hit& h) {
  Json s = Json::object();
  s["document_id"] = h.DocumentID;
  s["filename"] = h.Filename;
  s["chunk_index"] = 0;
  s["page"] = 0;
  s["section_title"] = "";
  s["snippet"] = h.Snippet.empty() ? h.ShortSummary : h.Snippet;
  return s;
}

}  // namespace

std::string mdEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is right for UTF-8, since no byte of a multi-byte character equals an ASCII
  // one.
  for (char c : text) {
    // "<" and ">" would open raw HTML, "&" a character reference.
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<' ||
        c == '>' || c == '&') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

bool hasHebrew(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    // A negative result marks invalid UTF-8; stepping one byte past it keeps the loop moving, and
    // Hebrew after it is still found.
    utf8proc_ssize_t k = utf8proc_iterate(p, left, &c);
    if (k <= 0)
      k = 1;  // a byte that is no character
    else if (hebrewCodePoint(c))
      return true;
    p += k;
    left -= k;
  }
  return false;
}

void Questions::handleAsk(http::ResponseWriter& w, http::Request& r, const std::string& server,
                          const Ident& id) {
  // A question cut to the limit would reach the server as another request:
  // a longer one is refused whole.
  if (r.contentLength > static_cast<std::int64_t>(http::kSmallBodyLimit)) {
    return http::writeJSON(w, 413, Json{{"error", "request body too large"}});
  }
  auto body = readBounded(r.Body(), http::kSmallBodyLimit);
  if (!body) return http::writeJSON(w, 400, Json{{"error", "bad request"}});
  // An undeclared length (-1) passes the first check, so only the bytes read show the excess.
  if (body->size() > http::kSmallBodyLimit) {
    return http::writeJSON(w, 413, Json{{"error", "request body too large"}});
  }

  if (!up_.offline()) {
    BytesReader bytes(*body);
    http::Request fwd = copyOf(r, bytes, static_cast<std::int64_t>(body->size()));
    // Any status counts as an answer, a 500 as well: it is relayed and the local search is
    // skipped. False means nothing was written, so the response is still free for the answer
    // below.
    if (relayForward(up_, w, fwd, server)) return;
    if (r.ctx.Done()) return w.Abort();
  }

  std::string question;
  // A body that is not a JSON object leaves the question empty; the search runs all the same and
  // the status stays 200.
  if (auto j = ParseJSON(*body); j && j->is_object()) (void)ReadMember(*j, "question", question);

  // Started after the relay, so a failed attempt at the server does not count in duration_ms.
  const auto start = std::chrono::steady_clock::now();
  auto hits = docs_.search(id, question, kMaxSources, true);
  // A failed search is treated like one without hits and gets the text for no match.
  std::vector<index::Hit> found = hits ? std::move(*hits) : std::vector<index::Hit>{};
  const bool hebrew = hasHebrew(question);
  std::string answer(found.empty() ? (hebrew ? kNoneHe : kNoneEn) : (hebrew ? kFoundHe : kFoundEn));
  Json sources = Json::array();
  int n = 0;
  for (const auto& h : found) {
    // Number 2 in the text is the entry at index 1 of the sources, as both grow in the same pass.
    answer += std::to_string(++n) + ". **" + mdEscape(h.Filename) + "**";
    if (!h.ShortSummary.empty()) answer += " \u2014 " + mdEscape(h.ShortSummary);
    answer += '\n';
    sources.push_back(sourceOf(h));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();

  // The members of a map, in the order of their names.
  Json out = Json::object();
  out["answer"] = std::move(answer);
  out["duration_ms"] = ms;
  out["mode"] = "offline";
  out["question"] = question;
  out["sources"] = std::move(sources);
  out["usage_usd"] = 0;
  w.Header().Set(kOfflineHeader, "1");
  http::writeJSON(w, 200, out);
}

}  // namespace quillo::agent
