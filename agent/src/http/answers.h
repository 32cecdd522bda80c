// The answers every handler of the local server shares: JSON, plain text and
// redirects to a local path; and the JSON body of a request.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace quillo::http {

// The plain answer of a path that nothing serves.
inline constexpr std::string_view kNotFound = "404 page not found";

// Bodies read whole: a sign-in answer and a JSON request body.
inline constexpr std::size_t kSmallBodyLimit = 1 << 20;

// The JSON answer of every handler: no-store, the value and a line feed.
void writeJSON(ResponseWriter& w, int status, const Json& v);
void writeJSON(ResponseWriter& w, int status, const JsonMap& v);
// The same for a value already encoded under the wire conventions.
void writeJSONText(ResponseWriter& w, int status, std::string_view encoded);
// `text` and a line feed as text/plain, not to be sniffed as anything else.
void writePlain(ResponseWriter& w, int status, std::string_view text);
// A redirect to a path of this origin: the part before "?" is cleaned (final
// "/" kept), bytes outside ASCII are percent-encoded, and a GET also gets a
// short HTML body that links to the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Whether the window would show content of this type as a page that can run
// script (HTML, XML, SVG), or guess its type (none given).
bool activeContentType(std::string_view contentType);

// Keeps stored or uploaded content from acting on the agent's origin: the
// answer becomes a download (its Content-Disposition's type "attachment", the
// parameters kept), is not sniffed, and runs sandboxed with nothing allowed.
void asAttachment(Headers& h);

// A Content-Disposition of type "attachment" naming `filename` (UTF-8,
// percent-encoded as RFC 5987 says); just "attachment" for an empty name.
std::string attachmentDisposition(std::string_view filename);

// Decodes the first JSON value of the request body, read through a 1 MiB
// limit; what follows the value is ignored. A value cut off by the end of the
// input gives ErrUnexpectedEOF.
Result<void> jsonBody(Request& r, Json& dst);

}  // namespace quillo::http
