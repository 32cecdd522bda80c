// Questions about the user's documents (POST /api/ask): relayed to the
// server while it can be reached, else answered here from the local index
// with the documents that match, in the language of the question.
#pragma once

#include <string>
#include <string_view>

#include "agent/passthrough/docs.h"
#include "agent/services/identity.h"
#include "agent/services/upstream.h"
#include "http/server.h"
#include "index/index.h"

namespace quillo::agent {

// The text with a backslash before each backslash, "*", "_", "`", "[", "]",
// "<", ">" and "&", so that Markdown shows it as it is and never as HTML.
std::string mdEscape(std::string_view text);

// True when the text holds a character of the Hebrew script.
bool hasHebrew(std::string_view text);

// Safe for any thread; the services given outlive it.
class Questions {
 public:
  Questions(Upstream& up, LoadedDocs& docs) : up_(up), docs_(docs) {}

  void handleAsk(http::ResponseWriter& w, http::Request& r, const std::string& server,
                 const Ident& id);

 private:
  Upstream& up_;
  LoadedDocs& docs_;  // the index, as the asking user's documents
};

}  // namespace quillo::agent
