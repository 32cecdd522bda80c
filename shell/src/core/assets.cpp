/*
 * Answers a request for a page file from the compressed files in the Context. serve_asset looks
 * the path up, decompresses the bytes, takes the content type from the suffix and adds the policy
 * to HTML. Nothing decompressed is kept, so each request decodes its file anew.
 */
#include "core/assets.h"

#include <brotli/decode.h>

namespace quillo::shell {

std::string_view content_type_of(std::string_view path) {
  struct Kind {
    std::string_view suffix, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".json", "application/json"}, {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
  };
  // Each suffix includes its dot, so "a.mjs" does not match ".js" and the order of the table is
  // free. Case matters: "A.PNG" gets the fallback type.
  for (const auto& k : kinds)
    if (path.ends_with(k.suffix)) return k.type;
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return Fail("brotli: out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult r;
  // Each pass yields at most 16384 bytes, so 40000 bytes arrive as 16384, 16384 and 7232. The
  // decoder itself advances next_in and avail_in.
  do {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // All the input was given at once, so a decoder that still wants more has truncated data, which
  // counts as damaged.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return Fail("brotli: damaged data");
  return out;
}

platform::AppResponse serve_asset(const Context& context, std::string_view path) {
  auto it = context.assets.files.find(path);
  if (it == context.assets.files.end())
    return platform::AppResponse{404, "text/plain", "not found", {}};
  auto body = brotli_decode(it->second);
  if (!body) return platform::AppResponse{500, "text/plain", body.error().Text(), {}};
  platform::AppResponse r;
  r.content_type = content_type_of(path);
  r.body = std::move(*body);
  r.headers.emplace_back("Cache-Control", "no-store");
  if (r.content_type == "text/html")
    r.headers.emplace_back("Content-Security-Policy",
                           html_policy(context.csp, context.script_digests));
  return r;
}

}  // namespace quillo::shell
