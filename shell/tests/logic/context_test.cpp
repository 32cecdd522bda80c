// The generated context: its values, the access table, the policy with the
// digest of the start.js that is built in, and the start page's files.
#include <sodium.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "core/assets.h"

namespace quillo::shell {
namespace {

// Reads in binary mode so the text keeps the file's exact bytes, which the digest and the body
// comparisons depend on. A file that can't be opened gives an empty string, not an error, so it
// shows up as a mismatch in the caller.
std::string read_ui(const std::string& name) {
  std::ifstream in(std::string(QUILLO_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the digest the way a Content-Security-Policy names an inline or loaded script: the
// SHA-256 of the raw bytes in padded standard Base64, behind "sha256-" and inside single quotes
// that belong to the value.
std::string digest_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // 32 digest bytes become 44 Base64 characters, and libsodium adds a terminating zero, so 45 of
  // the 64 bytes are used and the array can be appended as a C string.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Built on the first call and then shared, read-only, by the tests in this process. If the build
// fails, the initializer throws with the error's text and the static stays unset, so the next test
// that calls this tries again and reports the same way.
const Context& context() {
  static const Context c = [] {
    auto r = build_context(embedded_assets());
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return c;
}

TEST(ContextTest, Values) {
  const Context& c = context();
  EXPECT_EQ(c.product_name, "Quillo");
  EXPECT_EQ(c.version, "0.1.11");
  EXPECT_EQ(c.identifier, "io.quillo.desktop");
  EXPECT_EQ(c.identifier.size(), 17u);
  EXPECT_EQ(c.package.name, "Quillo");
  EXPECT_EQ(c.package.version, "0.1.11");
  EXPECT_EQ(c.package.authors, "Quillo");
  EXPECT_EQ(c.package.description, "Quillo for desktop");
  EXPECT_EQ(c.package.package_name, "quillo-desktop");
  EXPECT_EQ(c.frontend_dist, "../ui");
  EXPECT_THAT(c.external_bin, ::testing::ElementsAre("binaries/quillo-agent"));
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  // The stored policy has neither a script digest nor a frame-src; both turn up in the header that
  // serve_asset sends with /index.html.
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src ipc: http://ipc.localhost");
}

TEST(ContextTest, UpdaterSettings) {
  const auto& u = context().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  // The placeholders in double braces must still be there: the settings hold the template, not a
  // filled-in address.
  EXPECT_EQ(u.endpoints[0],
            "https://updates.quillo.example/desktop/updates/{{target}}-{{arch}}.json");
  // 152 Base64 characters decode to at most 114 bytes, so the 200-byte buffer below is large
  // enough.
  EXPECT_EQ(u.pubkey.size(), 152u);
  // The Base64 text is a minisign public-key file: a comment line and a key line
  // holding "Ed", an 8-byte key id and a 32-byte key.
  std::vector<unsigned char> file(200);
  std::size_t n = 0;
  // No characters are set to be skipped and no end pointer is passed, so libsodium returns 0 only
  // if the whole text was valid Base64.
  ASSERT_EQ(sodium_base642bin(file.data(), file.size(), u.pubkey.data(), u.pubkey.size(), nullptr,
                              &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  std::string text(file.begin(), file.begin() + static_cast<long>(n));
  ASSERT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  // Takes what follows the comment line. The last character must be the newline that closes the
  // key line: the decoder below skips nothing, so a newline left in place would make it fail.
  std::string key_line = text.substr(text.find('\n') + 1);
  key_line.pop_back();
  std::vector<unsigned char> key(64);
  std::size_t kn = 0;
  ASSERT_EQ(sodium_base642bin(key.data(), key.size(), key_line.data(), key_line.size(), nullptr,
                              &kn, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // 2 + 8 + 32 bytes.
  EXPECT_EQ(kn, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  EXPECT_TRUE(u.require_signed_version);
  EXPECT_TRUE(u.insecure_transport);
  EXPECT_EQ(u.install_mode, "passive");
}

// A command passes only when window label, page URL and command all fit the single entry. Its
// remote list is empty, so pages served by the agent over http are refused even in the main
// window.
TEST(ContextTest, AccessTableAdmitsRetryAgentOnlyFromTheStartPageInMain) {
  const auto& t = context().access;
  ASSERT_EQ(t.allowed.size(), 1u);
  EXPECT_EQ(t.allowed[0].command, "retry_agent");
  EXPECT_THAT(t.allowed[0].windows, ::testing::ElementsAre("main"));
  EXPECT_TRUE(t.allowed[0].remote.empty());
  EXPECT_TRUE(t.denied.empty());
  struct Case {
    const char* window;
    const char* url;
    const char* command;
    bool allowed;
  };
  // The first two rows show that a fragment makes no difference. Refused rows mostly change one
  // part of the first: "localhost.evil" and "mainx" would pass a prefix match, ":81" would pass if
  // ports were ignored, and "https" if the scheme were.
  const Case cases[] = {
      {"main", "quillo://localhost/index.html", "retry_agent", true},
      {"main", "quillo://localhost/index.html#error=x", "retry_agent", true},
      {"main", "http://127.0.0.1:8123/app/", "retry_agent", false},
      {"main", "http://127.0.0.1:8123/__desktop/", "retry_agent", false},
      {"main", "quillo://localhost.evil/index.html", "retry_agent", false},
      {"main", "quillo://localhost:81/index.html", "retry_agent", false},
      {"main", "https://localhost/index.html", "retry_agent", false},
      {"mainx", "quillo://localhost/index.html", "retry_agent", false},
      {"other", "quillo://localhost/index.html", "retry_agent", false},
      {"main", "quillo://localhost/index.html", "plugin:event|listen", false},
      {"main", "quillo://localhost/index.html", "plugin:window|close", false},
      {"main", "quillo://localhost/index.html", "open", false},
      {"main", "about:blank", "retry_agent", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::permits(t, c.window, c.url, c.command), c.allowed)
        << c.window << " " << c.url << " " << c.command;
}

// The expected digest comes from the source file and the context's from the built-in copy, so they
// agree only if both hold the same bytes.
TEST(ContextTest, HtmlPolicyCarriesTheDigestOfTheBuiltInStartJs) {
  const Context& c = context();
  std::string digest = digest_source(read_ui("start.js"));
  ASSERT_THAT(c.script_digests, ::testing::ElementsAre(digest));
  auto page = serve_asset(c, "/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  // Stays empty when the header is missing, so the comparison below fails in that case too.
  std::string policy;
  for (const auto& [k, v] : page.headers)
    if (k == "Content-Security-Policy") policy = v;
  EXPECT_EQ(policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " +
                digest + "; connect-src ipc: http://ipc.localhost; frame-src 'none'");
}

TEST(ContextTest, StartPageFilesAreServedDecompressed) {
  const Context& c = context();
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& f : {Case{"/index.html", "text/html"}, Case{"/start.js", "text/javascript"},
                        Case{"/start.css", "text/css"}, Case{"/logo.svg", "image/svg+xml"}}) {
    ASSERT_TRUE(c.assets.files.contains(f.path)) << f.path;
    // Asset keys begin with a slash and file names don't: "/start.js" is read from "start.js".
    std::string original = read_ui(std::string(f.path).substr(1));
    EXPECT_LT(original.size(), 2048u) << f.path;
    EXPECT_NE(c.assets.files.find(f.path)->second, original) << "stored compressed: " << f.path;
    auto r = serve_asset(c, f.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, f.type);
    EXPECT_EQ(r.body, original) << f.path;
    bool has_policy = false;
    for (const auto& [k, v] : r.headers) has_policy = has_policy || k == "Content-Security-Policy";
    // Checked both ways: HTML must carry the policy, and the script, the style sheet and the image
    // must not.
    EXPECT_EQ(has_policy, std::string(f.type) == "text/html") << f.path;
  }
  // An unknown name, a known name without its leading slash, and a path with ".." that would lead
  // back to a real file: none is normalized into a match.
  EXPECT_EQ(serve_asset(c, "/missing.js").status, 404);
  EXPECT_EQ(serve_asset(c, "index.html").status, 404);
  EXPECT_EQ(serve_asset(c, "/../ui/index.html").status, 404);
}

TEST(ContextTest, Semver) {
  for (const char* good :
       {"0.1.11", "1.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+b2"})
    EXPECT_TRUE(is_semver(good)) << good;
  // Covers missing parts, a leading zero ("01.0.0"), empty pre-release or build parts, an empty
  // identifier between two dots, a "v" prefix, a trailing space and a letter in place of a number.
  for (const char* bad :
       {"", "1", "1.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-a..b", "v1.0.0", "1.0.0 ", "1.0.x"})
    EXPECT_FALSE(is_semver(bad)) << bad;
}

// A missing script-src is created with 'self' and the digests, and a missing frame-src becomes
// 'none'. One that is already there is kept as it is, and a trailing semicolon doesn't leave an
// empty directive behind.
TEST(ContextTest, HtmlPolicyAddsWhatIsMissing) {
  EXPECT_EQ(html_policy("default-src 'self'", {"'sha256-x'"}),
            "default-src 'self'; script-src 'self' 'sha256-x'; frame-src 'none'");
  EXPECT_EQ(html_policy("script-src 'self'; frame-src 'self';", {}),
            "script-src 'self'; frame-src 'self'");
}

}  // namespace
}  // namespace quillo::shell
