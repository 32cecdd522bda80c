// The updater against a release server on loopback, with packages signed by
// the minisign program under key pairs the tests make: semantic versions,
// release descriptions, checks, downloads, signature checks and the install.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/posix/curl_updater.h"
#include "platform/posix/minisign.h"
#include "platform/posix/release.h"
#include "platform/semver.h"
#include "release_server.h"
#include "signing.h"
#include "support/temp_dir.h"
#include "tar.h"

namespace quillo::platform::posix {
namespace {

using namespace std::chrono_literals;
using quillo::testing::base64;
using quillo::testing::read_whole;
using quillo::testing::ReleaseServer;
using quillo::testing::run_command;
using quillo::testing::TempDir;
namespace fs = std::filesystem;

// The rejected strings cover missing and extra parts, leading zeros in numbers and in numeric
// pre-release parts, empty parts, surrounding spaces and letters outside ASCII. The last one has a
// major number that does not fit 64 bits and must fail instead of wrapping around.
TEST(SemVerTest, ParsesOnlySemanticVersions) {
  for (const char* good : {"0.1.11", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc-1+x", "10.20.30"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        " 1.2.3", "1.2.3 ", "1.2.x", "1.2.3-ä", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// The list puts each rule between neighbours: numbers compare as numbers (0.1.9 before 0.1.10,
// beta.2 before beta.11), a numeric part comes before a word (alpha.1 before alpha.beta), a longer
// pre-release comes after its own beginning, and a release comes after its pre-releases.
TEST(SemVerTest, OrderOfPrecedence) {
  const char* ascending[] = {"0.1.9",       "0.1.10",        "0.1.11",
                             "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Each pair is compared both ways, so a comparison that is right in one direction only still
    // fails.
    auto a = *parse_semver(ascending[i]), b = *parse_semver(ascending[i + 1]);
    EXPECT_EQ(compare_semver(a, b), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(compare_semver(b, a), std::strong_ordering::greater) << ascending[i];
  }
  // Build metadata takes no part in the order: versions that differ only after the "+" are equal,
  // so neither is an update of the other.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")),
            std::strong_ordering::equal);
}

// The time keeps its own offset and is not converted to UTC. The hour loses its leading zero (09
// becomes 9), a fraction loses trailing zeros (.250 becomes .25), a missing fraction becomes .0,
// and the offset gains seconds, with Z written as +00:00:00.
TEST(ReleaseTest, DisplayDates) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01 10:00:00.0 +00:00:00"},
      {"2025-03-01T09:05:07.250Z", "2025-03-01 9:05:07.25 +00:00:00"},
      {"2025-03-01T00:00:00.000000001+02:00", "2025-03-01 0:00:00.000000001 +02:00:00"},
      {"2025-12-31t23:59:59-05:30", "2025-12-31 23:59:59.0 -05:30:00"},
  };
  for (const auto& c : cases) {
    auto d = display_date(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.out);
  }
  // In turn: no time of day, no date at all, a month 13, and a time without an offset.
  for (const char* bad : {"2025-03-01", "yesterday", "2025-13-01T00:00:00Z", "2025-03-01T10:00:00"})
    EXPECT_FALSE(display_date(bad)) << bad;
}

TEST(ReleaseTest, Descriptions) {
  // These three parts form the keys looked up under "platforms": linux-x86_64-archive first, then
  // linux-x86_64. A description may also leave "platforms" out and carry the url and signature at
  // its top level.
  PlatformName linux{"linux", "x86_64", "archive"};
  struct Case {
    std::string name;
    std::string json;
    std::string url;  // "" when it does not read
  } cases[] = {
      {"flat", R"({"version":"0.1.12","url":"https://u/a","signature":"s"})", "https://u/a"},
      {"platforms, plain key",
       R"({"version":"0.1.12","platforms":{"linux-x86_64":{"url":"https://u/b","signature":"s"}}})",
       "https://u/b"},
      {"platforms, the kind's key first",
       R"({"version":"0.1.12","platforms":{"linux-x86_64":{"url":"https://u/b","signature":"s"},
           "linux-x86_64-archive":{"url":"https://u/c","signature":"s"}}})",
       "https://u/c"},
      {"another platform only",
       R"({"version":"0.1.12","platforms":{"windows-x86_64":{"url":"https://u/b","signature":"s"}}})",
       ""},
      {"no url", R"({"version":"0.1.12","signature":"s"})", ""},
      {"empty url", R"({"version":"0.1.12","url":"","signature":"s"})", ""},
      {"no signature", R"({"version":"0.1.12","url":"https://u/a"})", ""},
      {"no version", R"({"url":"https://u/a","signature":"s"})", ""},
      {"version no semver", R"({"version":"v0.1.12","url":"https://u/a","signature":"s"})", ""},
      {"bad date", R"({"version":"0.1.12","pub_date":"soon","url":"https://u/a","signature":"s"})",
       ""},
      {"not an object", R"(["0.1.12"])", ""},
      {"not JSON", "<html>", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.json, linux);
    // An empty `url` stands for a description that must be refused, so success and a non-empty
    // expectation have to go together.
    EXPECT_EQ(static_cast<bool>(r), !c.url.empty()) << c.name;
    EXPECT_EQ(r ? r->url : "", c.url) << c.name << (r ? "" : ": " + r.error().Text());
  }
  auto full = parse_release(
      R"({"version":"0.1.12","notes":"Faster","pub_date":"2025-03-01T10:00:00Z","url":"u","signature":"s"})",
      linux);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->notes, "Faster");
  EXPECT_EQ(full->date, "2025-03-01 10:00:00.0 +00:00:00");
}

TEST(ReleaseTest, FillsTheEndpoint) {
  // Only the version needs escaping here: in 1.0.0-rc.1+b 2 the plus becomes %2B and the space
  // %20, while dots and hyphens stay. An unescaped plus could be read as a space by a server.
  EXPECT_EQ(fill_endpoint("https://s/desktop/update/{{target}}/{{arch}}/{{current_version}}",
                          {"linux", "x86_64", "archive"}, "1.0.0-rc.1+b 2"),
            "https://s/desktop/update/linux/x86_64/1.0.0-rc.1%2Bb%202");
  EXPECT_EQ(fill_endpoint("https://u/desktop/updates/{{target}}-{{arch}}.json",
                          {"linux", "x86_64", "archive"}, "0.1.11"),
            "https://u/desktop/updates/linux-x86_64.json");
}

// A key pair, packages and signatures made with the minisign program.
class Signer {
 public:
  // Makes an unencrypted pair, so that minisign asks for no password. Two signers in one folder
  // need different names, or the second would overwrite the files of the first. The folder is held
  // by reference and must outlive the signer.
  explicit Signer(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
    run_command("minisign -G -W -f -p " + pub() + " -s " + sec() + " > /dev/null");
  }
  // The Base64 of the public-key file, as the updater's settings hold it.
  std::string pubkey() const { return base64(read_whole(pub())); }
  // The Base64 of the signature file of `file`, with `comment` trusted.
  std::string sign(const std::string& file, const std::string& comment) const {
    // The signature file lies beside the signed one, and signing the same file again replaces it.
    // Strings returned earlier keep their content.
    std::string sig = file + ".minisig";
    // The shell's printf turns a written \t in the comment into a real tab, the separator between
    // its fields. The comment must therefore hold no single quote and no percent sign.
    run_command("minisign -S -s " + sec() + " -m " + file + " -x " + sig + " -t \"$(printf '" +
                comment + "')\" > /dev/null");
    return base64(read_whole(sig));
  }

 private:
  std::string pub() const { return dir_.file(name_ + ".pub"); }
  std::string sec() const { return dir_.file(name_ + ".key"); }
  const TempDir& dir_;
  std::string name_;
};

// The fixture sets up version 0.1.11 as installed, a release server and a key pair. check() tests
// script descriptions on a server; install tests, in the derived fixture, add a signed package and
// let it replace install_dir().
class UpdaterTest : public ::testing::Test {
 protected:
  // A folder a package made: its files and their list.
  UpdaterTest() {
    fs::create_directories(install_dir());
    write_program(install_dir(), "0.1.11");
    // The list must name exactly what write_program() made. An install refuses a folder with no
    // list or with files that its list leaves out.
    std::ofstream(install_dir() + "/.quillo-files") << "quillo-desktop\nquillo-agent\n";
  }
  std::string install_dir() const { return dir.file("app/quillo"); }
  // The version is part of the file contents, so tests tell versions apart by reading the files
  // and never need to run the program.
  static void write_program(const std::string& folder, const std::string& version) {
    std::ofstream(folder + "/quillo-desktop") << "#!/bin/sh\necho " << version << "\n";
    ::chmod((folder + "/quillo-desktop").c_str(), 0755);
    std::ofstream(folder + "/quillo-agent") << "agent " << version << "\n";
  }
  // A package of an installed folder of `version`: its path.
  std::string package(const std::string& version) {
    std::string folder = dir.file("pkg-" + version);
    fs::create_directories(folder);
    write_program(folder, version);
    std::string file = dir.file("quillo-" + version + ".tar.gz");
    // Packing "." gives entries that start with "./" and one for the root itself. The package
    // holds no .quillo-files; the install writes that list.
    run_command("tar -czf " + file + " -C " + folder + " .");
    return file;
  }
  // Plain http is allowed by default because the release server speaks nothing else. A test of the
  // restriction passes false.
  CurlUpdater updater(const std::string& pubkey, bool insecure = true) {
    UpdaterSettings s;
    s.pubkey = pubkey;
    s.insecure_transport = insecure;
    return CurlUpdater(s, "QuilloDesktop/0.1.11 (linux)", install_dir());
  }
  UpdateRequest request(std::vector<std::string> endpoints) {
    UpdateRequest r;
    r.endpoints = std::move(endpoints);
    // The delays in the tests are chosen around this second: pauses of 300 and 350 ms stay below
    // it, a stall of 5000 ms is far beyond it.
    r.timeout = 1000ms;
    r.current_version = "0.1.11";
    // Counts the calls first and then runs the test's own hook, if one is set, so a test can look
    // at the folders at the very moment before the swap.
    r.before_exit = [this] {
      ++before_exit_calls;
      if (in_hook) in_hook();
    };
    return r;
  }
  static std::string description(const std::string& version, const std::string& url,
                                 const std::string& signature) {
    // The parts are inserted as they are, without JSON escaping, so the version, address and
    // signature must hold no quotes or backslashes.
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-03-01T10:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature +
           R"("}}})";
  }
  std::string installed_version() const { return read_whole(install_dir() + "/quillo-desktop"); }

  // The order of these members matters: the key pair is written into `dir`, so `dir` has to be
  // built before `key` and destroyed after it.
  TempDir dir;
  ReleaseServer server;
  Signer key{dir, "k"};
  int before_exit_calls = 0;
  std::function<void()> in_hook;
};

// A 204 and a readable description both settle the check, even when the version offered is not
// newer. Only a failed request or an unreadable answer moves on to the next endpoint, and the
// check as a whole fails when the last one has failed too.
TEST_F(UpdaterTest, EndpointsAreAskedInOrder) {
  auto u = updater(key.pubkey());
  std::string newer = description("0.1.12", "http://x/p", "s");
  struct Case {
    std::string name;
    std::vector<ReleaseServer::Answer> answers;  // of /one and /two
    std::string outcome;                         // "none", a version, or "fail"
    // How many endpoints were asked; 1 means that the first answer was final.
    std::size_t asked;
  } cases[] = {
      {"204 ends the check", {{.status = 204}, {.body = newer}}, "none", 1},
      {"a failing first, a newer second",
       {{.status = 500, .body = "x"}, {.body = newer}},
       "0.1.12",
       2},
      {"not a description, then one", {{.body = "<html>"}, {.body = newer}}, "0.1.12", 2},
      {"a cut description, then one",
       {{.body = newer, .cut_after = 10}, {.body = newer}},
       "0.1.12",
       2},
      {"the same version", {{.body = description("0.1.11", "http://x/p", "s")}}, "none", 1},
      {"a downgrade", {{.body = description("0.1.10", "http://x/p", "s")}}, "none", 1},
      {"a pre-release of the next",
       {{.body = description("0.1.12-rc.1", "http://x/p", "s")}},
       "0.1.12-rc.1",
       1},
      {"every endpoint fails",
       {{.status = 500, .body = "x"}, {.status = 404, .body = "x"}},
       "fail",
       2},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request log, so its size is the number of
    // endpoints asked in this case alone.
    ReleaseServer s;
    s.answer("/one", c.answers[0]);
    if (c.answers.size() > 1) s.answer("/two", c.answers[1]);
    auto got = u.check(request({s.url("/one"), s.url("/two")}));
    // Three outcomes are folded into one string: an error, success without an update, and success
    // with one.
    std::string outcome = !got ? "fail" : !*got ? "none" : (*got)->version;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(s.requests().size(), c.asked) << c.name;
    if (!got) {
      // When all endpoints fail, the error reported is that of the last one, not the 500 of the
      // first.
      EXPECT_EQ(got.error().Text(), s.url("/two") + " answered with status 404");
    }
  }
}

// The release has to keep the request it was found with, since the later download takes its
// settings, such as the timeout, from there.
TEST_F(UpdaterTest, AFoundUpdateCarriesTheDescriptionAndTheRequest) {
  server.answer("/linux-x86_64.json", {.body = description("0.1.12", "http://x/p", "sig")});
  auto got = updater(key.pubkey()).check(request({server.url("/{{target}}-{{arch}}.json")}));
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Text());
  const Release& r = **got;
  EXPECT_EQ(r.notes, "n");
  EXPECT_EQ(r.date, "2025-03-01 10:00:00.0 +00:00:00");
  EXPECT_EQ(r.url, "http://x/p");
  EXPECT_EQ(r.signature, "sig");
  EXPECT_EQ(r.request.timeout, 1000ms);
  EXPECT_EQ(server.requests()[0].accept, "application/json");
}

TEST_F(UpdaterTest, PlainHttpOnlyWithTheInsecureTransportSetting) {
  server.answer("/u.json", {.status = 204});
  auto got = updater(key.pubkey(), false).check(request({server.url("/u.json")}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("has no transport security"));
  // The refusal must come before any connection is made: an address without transport security is
  // not even contacted.
  EXPECT_TRUE(server.requests().empty());
  // The setting admits plain http and nothing more. Other schemes stay refused with it on, so an
  // endpoint cannot name a local file.
  auto other = updater(key.pubkey()).check(request({"file:///etc/passwd"}));
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(), ::testing::HasSubstr("is no http or https address"));
}

TEST_F(UpdaterTest, TheLimitBoundsTheWholeCheck) {
  // Divided by 5 plus 1, the piece size makes five pieces. With 300 ms before each the answer
  // takes 1500 ms, so only a limit on the whole check ends it, as no single wait reaches 1000 ms.
  std::string newer = description("0.1.12", "http://x/p", "s");
  // Pieces 300 ms apart: no wait as long as the limit, all of them longer.
  server.answer("/slow", {.body = newer, .piece = newer.size() / 5 + 1, .pause = 300ms});
  server.answer("/stalled", {.body = newer, .stall = 5000ms});
  server.answer("/newer", {.body = newer});
  for (const char* path : {"/slow", "/stalled"}) {
    auto start = std::chrono::steady_clock::now();
    // The second endpoint is not asked once the limit has passed.
    auto got = updater(key.pubkey()).check(request({server.url(path), server.url("/newer")}));
    ASSERT_FALSE(got) << path;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("the check took longer than 1000 ms"))
        << path;
    // Well below the 5000 ms of the stalled answer, so the check must have given up by itself and
    // not waited for the body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << path;
  }
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/newer");
}

// One package of 0.1.12 and the ways its signature can be wrong.
class PackageInstallTest : public UpdaterTest {
 protected:
  void SetUp() override {
    pkg = package("0.1.12");
    server.answer("/p", {.body = read_whole(pkg), .content_type = "application/octet-stream"});
  }
  // Builds the release by hand and goes straight to the download, so no check() is involved. The
  // records of the progress callbacks start afresh with each call, but before_exit_calls does not:
  // it counts over the whole test.
  Result<void> install(const std::string& signature, const std::string& version = "0.1.12",
                       const std::string& path = "/p", UpdateLimits limits = {}) {
    Release r;
    r.version = version;
    r.url = server.url(path);
    r.signature = signature;
    // No endpoints are needed, since only `url` is fetched. The timeout and the before_exit hook
    // still come from the request.
    r.request = request({});
    chunks.clear();
    totals.clear();
    downloaded = false;
    auto u = updater(key.pubkey());
    u.set_limits(limits);
    return u.download_and_install(
        r,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          chunks.push_back(n);
          totals.push_back(total);
        },
        [&] { downloaded = true; });
  }
  // The names in `folder`, sorted, folders ending in "/" (its list left out).
  static std::vector<std::string> names_in(const std::string& folder) {
    // The paths are relative and include .quillo-files, so comparing two of these lists shows
    // added and removed entries but not changed contents.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      names.push_back(fs::relative(e.path(), folder).string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> listed(const std::string& folder) {
    std::vector<std::string> lines;
    std::stringstream in(read_whole(folder + "/.quillo-files"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Sorted so that the tests do not depend on the order in which an install writes its list.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::size_t requests_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  std::string pkg;
  std::vector<std::size_t> chunks;
  std::vector<std::optional<std::uint64_t>> totals;
  bool downloaded = false;
};

TEST_F(PackageInstallTest, OnlyAValidSignatureOfTheOfferedVersionInstalls) {
  Signer other{dir, "other"};
  std::string elsewhere = dir.file("other-file");
  std::ofstream(elsewhere) << "something else";
  std::string tampered = dir.file("tampered.tar.gz");
  {
    std::string bytes = read_whole(pkg);
    // Flips a single bit in the middle. The size stays the same, so only the signature can tell
    // the two packages apart.
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(tampered, std::ios::binary) << bytes;
  }
  server.answer("/tampered",
                {.body = read_whole(tampered), .content_type = "application/octet-stream"});
  std::string valid = key.sign(pkg, "timestamp:1\\tfile:quillo.tar.gz\\tversion:0.1.12");
  // The trusted comment line taken out of a valid signature file.
  std::string no_comment;
  {
    // Has to be read here, right after the signing: the later sign() calls for this package write
    // to the same .minisig file.
    std::string file = read_whole(pkg + ".minisig");
    std::size_t first = file.find('\n'), second = file.find('\n', first + 1);
    // The first line is the untrusted comment and the second the signature itself. Everything
    // after the second line feed goes, which takes away the trusted comment and the signature that
    // covers it.
    no_comment = base64(file.substr(0, second + 1));
  }
  struct Case {
    std::string name;
    std::string signature;
    std::string path;
    std::string error;  // part of the error text
  } cases[] = {
      {"another key", other.sign(pkg, "version:0.1.12"), "/p", "signed with another key"},
      {"a tampered package", valid, "/tampered", "does not match the update package"},
      {"a signature of another file", key.sign(elsewhere, "version:0.1.12"), "/p",
       "does not match the update package"},
      {"no trusted comment", no_comment, "/p", "has no trusted comment"},
      {"no version in it", key.sign(pkg, "timestamp:1\\tfile:quillo.tar.gz"), "/p",
       "names no version"},
      {"another version in it", key.sign(pkg, "version:0.1.13"), "/p",
       "is for version 0.1.13, not 0.1.12"},
      {"not a signature", "bm90IGEgc2lnbmF0dXJl", "/p", "no minisign signature"},
  };
  for (const auto& c : cases) {
    auto got = install(c.signature, "0.1.12", c.path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error)) << c.name;
    // The signature covers the whole package, so it can be judged only once the download is
    // complete. The callback has therefore run even though the install fails.
    EXPECT_TRUE(downloaded) << c.name;
    EXPECT_EQ(before_exit_calls, 0) << c.name;
    EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n") << c.name;
    // The staging folder beside the installed one must not remain after a refusal.
    EXPECT_FALSE(fs::exists(dir.file("app/.quillo.update"))) << c.name;
  }
  // The valid one, last: the folder now holds the new version, nothing beside it.
  auto got = install(key.sign(pkg, "timestamp:1\\tfile:quillo.tar.gz\\tversion:0.1.12"));
  ASSERT_TRUE(got) << got.error().Text();
  // One call in all: the refused installs above added none.
  EXPECT_EQ(before_exit_calls, 1);
  EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.12\n");
  EXPECT_EQ(read_whole(install_dir() + "/quillo-agent"), "agent 0.1.12\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file("app")))
    left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre("quillo"));
  EXPECT_EQ(server.requests().back().accept, "application/octet-stream");
}

// The callback gets the size of each chunk, not a running total, so the chunks must add up to the
// package. The total is the announced Content-Length, repeated with every chunk, or nothing when
// the server sends no length.
TEST_F(PackageInstallTest, ChunksCarryTheAnnouncedSize) {
  std::string sig = key.sign(pkg, "version:0.1.12");
  std::string bytes = read_whole(pkg);
  ASSERT_TRUE(install(sig));
  std::size_t sum = 0;
  for (auto n : chunks) sum += n;
  EXPECT_EQ(sum, bytes.size());
  for (auto t : totals) EXPECT_EQ(t, bytes.size());
  server.answer("/nolength", {.body = bytes, .with_length = false});
  // Installs the same version over itself. The first install left a list that matches the folder,
  // and download_and_install() does not itself ask for a newer version.
  ASSERT_TRUE(install(sig, "0.1.12", "/nolength"));
  for (auto t : totals) EXPECT_EQ(t, std::nullopt);
}

TEST_F(PackageInstallTest, FailedDownloadsInstallNothing) {
  std::string sig = key.sign(pkg, "version:0.1.12");
  std::string bytes = read_whole(pkg);
  server.answer("/gone", {.status = 404, .body = "no such package"});
  // The header still announces the full size while the connection closes halfway, so the client
  // can tell the body is incomplete.
  server.answer("/cut", {.body = bytes, .cut_after = bytes.size() / 2});
  server.answer("/stalled", {.body = bytes, .stall = 5000ms});
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/gone", "Download request failed with status: 404"},
      {"/cut", "the update download failed"},
      {"/stalled", "the update download failed"},
  };
  for (const auto& c : cases) {
    auto got = install(sig, "0.1.12", c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error)) << c.path;
    // The callback marks a complete download only, so none of these failures may reach it.
    EXPECT_FALSE(downloaded) << c.path;
    EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n");
  }
  // Slow but steady: each wait shorter than the limit, the whole longer.
  server.answer("/slow", {.body = bytes, .piece = bytes.size() / 4 + 1, .pause = 350ms});
  // A download is limited per wait, unlike a check, which is limited as a whole. Four pieces with
  // 350 ms before each take 1400 ms, more than the 1000 ms timeout, and must still succeed.
  auto slow = install(sig, "0.1.12", "/slow");
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_GE(chunks.size(), 4u);
}

// The signature is valid and the archive unpacks, so only the look at its contents can refuse it.
// The program must lie at the top of the package; the copy in nested/ does not count.
TEST_F(PackageInstallTest, APackageWithoutTheProgramIsNotPutInPlace) {
  std::string folder = dir.file("empty");
  fs::create_directories(folder + "/nested");
  write_program(folder + "/nested", "0.1.12");
  std::string file = dir.file("nested.tar.gz");
  run_command("tar -czf " + file + " -C " + folder + " .");
  server.answer("/nested", {.body = read_whole(file)});
  auto got = install(key.sign(file, "version:0.1.12"), "0.1.12", "/nested");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the update package holds no quillo-desktop");
  EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n");
}

TEST_F(PackageInstallTest, OnlyAFolderThatAPackageMadeIsReplaced) {
  std::string sig = key.sign(pkg, "version:0.1.12");
  // Files beside the folder and above it, which a line of the list could name.
  std::ofstream(dir.file("app/victim.txt")) << "kept";
  std::ofstream(dir.file("victim.txt")) << "kept";
  // Returns an action that overwrites the list. The text is captured by value because the
  // parameter is gone by the time the action runs; a reference to it would dangle.
  auto listing = [&](std::string lines) {
    return [&, lines] { std::ofstream(install_dir() + "/.quillo-files") << lines; };
  };
  // Built by length, since a NUL inside a plain string literal would end the text there when it is
  // turned into a string.
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no list: a folder of other programs too",
       [&] {
         fs::remove(install_dir() + "/.quillo-files");
         std::ofstream(install_dir() + "/other-program") << "someone else's";
       },
       "no Quillo package made this folder"},
      {"a file the list does not name",
       [&] { std::ofstream(install_dir() + "/notes.txt") << "mine"; },
       "notes.txt was not installed by a Quillo package"},
      {"a folder the list does not name",
       [&] {
         fs::create_directories(install_dir() + "/plugins");
         std::ofstream(install_dir() + "/plugins/x") << "mine";
       },
       "plugins/ was not installed by a Quillo package"},
      {"a line that leads out", listing("quillo-desktop\nquillo-agent\n../victim.txt\n"),
       "has the line \"../victim.txt\", which names no entry inside the folder"},
      {"a line that leads out after a name",
       listing("quillo-desktop\nquillo-agent\nlib/../../../victim.txt\n"),
       "has the line \"lib/../../../victim.txt\", which names no entry"},
      {"an absolute line",
       listing("quillo-desktop\nquillo-agent\n" + dir.file("victim.txt") + "\n"),
       "has the line \"" + dir.file("victim.txt") + "\", which names no entry"},
      {"an empty line", listing("quillo-desktop\n\nquillo-agent\n"), "has the line \"\", which"},
      {"a line of \".\"", listing("quillo-desktop\nquillo-agent\n./\n"), "has the line \"./\""},
      {"a \".\" in a line", listing("quillo-desktop\n./quillo-agent\n"), "\"./quillo-agent\""},
      {"an empty part in a line", listing("quillo-desktop\nlib//x\nquillo-agent\n"), "\"lib//x\""},
      {"a NUL in a line", listing("quillo-desktop\nquillo-agent\n.." + nul + "/victim.txt\n"),
       "has the line \"..\\x00/victim.txt\""},
      {"a carriage return in a line", listing("quillo-desktop\r\nquillo-agent\r\n"),
       "has the line \"quillo-desktop\\r\""},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, so that a stray file or a bad list from the case before cannot cause
    // the refusal. `arrange` runs last and may replace the list just written.
    fs::remove_all(install_dir());
    fs::create_directories(install_dir());
    write_program(install_dir(), "0.1.11");
    std::ofstream(install_dir() + "/.quillo-files") << "quillo-desktop\nquillo-agent\n";
    c.arrange();
    // Taken after `arrange`, so it includes the foreign files of the case: a refused install must
    // leave those in place as well.
    auto before = names_in(install_dir());
    // The request count before the install. As the log covers the whole test, only an unchanged
    // count shows that this case fetched nothing.
    std::size_t asked = requests_for("/p");
    auto got = install(sig);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_EQ(names_in(install_dir()), before) << c.name;
    EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n") << c.name;
    // Refused before anything was fetched.
    EXPECT_EQ(requests_for("/p"), asked) << c.name;
    EXPECT_EQ(before_exit_calls, 0) << c.name;
  }
  // From app/quillo, ../victim.txt is the file in app, and lib/../../../victim.txt is the one
  // above it. Both really exist, so acting on such a line would show here.
  EXPECT_EQ(read_whole(dir.file("app/victim.txt")), "kept");
  EXPECT_EQ(read_whole(dir.file("victim.txt")), "kept");
  // An install writes the list of what it put there, for the next one.
  fs::remove_all(install_dir());
  fs::create_directories(install_dir());
  std::ofstream(install_dir() + "/quillo-desktop") << "old";
  std::ofstream(install_dir() + "/old-helper") << "old";
  // old-helper is named by the old list but absent from the new package, so it must disappear with
  // the old version and not be carried over.
  std::ofstream(install_dir() + "/.quillo-files") << "quillo-desktop\nold-helper\n";
  ASSERT_TRUE(install(sig));
  // The list does not name itself, although the folder holds it. The ownership check has to accept
  // that, or the next install would refuse its own folder.
  EXPECT_THAT(listed(install_dir()), ::testing::ElementsAre("quillo-agent", "quillo-desktop"));
  EXPECT_THAT(names_in(install_dir()),
              ::testing::ElementsAre(".quillo-files", "quillo-agent", "quillo-desktop"));
  // Installing once more proves that the list just written satisfies the check made before every
  // replacement.
  ASSERT_TRUE(install(sig));
  EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.12\n");
}

// Removing the old version goes by the lines of its list. The line docs/thesis.txt looks like an
// entry inside the folder but leads through the link into the documents, so the removal may take
// the link and must not follow it.
TEST_F(PackageInstallTest, TheOldVersionIsNeverRemovedThroughALink) {
  // A folder unpacked by hand may hold a link that leads out; the list names
  // it, and a file behind it as well.
  fs::create_directories(dir.file("documents"));
  std::ofstream(dir.file("documents/thesis.txt")) << "years of work";
  fs::create_directory_symlink(dir.file("documents"), install_dir() + "/docs");
  std::ofstream(install_dir() + "/.quillo-files")
      << "quillo-desktop\nquillo-agent\ndocs\ndocs/thesis.txt\n";
  auto got = install(key.sign(pkg, "version:0.1.12"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.12\n");
  EXPECT_EQ(read_whole(dir.file("documents/thesis.txt")), "years of work");
  // The link itself went with the old version.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("app/.quillo.update"))));
}

TEST_F(PackageInstallTest, TheAgentIsStoppedOnlyOnceThePackageHasUnpacked) {
  // A signed package that does not unpack: the agent keeps running.
  std::string fifo = dir.file("fifo.tar.gz");
  // The program comes first and is unpacked before the FIFO stops the archive, so a partly filled
  // staging folder exists at the moment of failure and has to be cleared away.
  std::ofstream(fifo, std::ios::binary) << quillo::testing::tar_gz(
      {quillo::testing::file("quillo-desktop", "x", 0755), {"pipe", '6', "", 0644, ""}});
  server.answer("/fifo", {.body = read_whole(fifo)});
  auto bad = install(key.sign(fifo, "version:0.1.12"), "0.1.12", "/fifo");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("holds a FIFO (pipe)"));
  EXPECT_EQ(before_exit_calls, 0);
  EXPECT_FALSE(fs::exists(dir.file("app/.quillo.update")));
  // A good one: at the hook the new version waits, whole, beside the old.
  in_hook = [&] {
    // The hook runs inside download_and_install(), before the folders are exchanged: the old
    // version must still be complete in its place, so that nothing is lost if the process ends
    // here.
    EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n");
    EXPECT_EQ(read_whole(dir.file("app/.quillo.update/quillo-desktop")),
              "#!/bin/sh\necho 0.1.12\n");
    // The list must already be in the staged folder at this point. If it were written after the
    // swap, an interruption in between would leave an installed folder that later installs refuse.
    EXPECT_TRUE(fs::exists(dir.file("app/.quillo.update/.quillo-files")));
  };
  ASSERT_TRUE(install(key.sign(pkg, "version:0.1.12")));
  EXPECT_EQ(before_exit_calls, 1);
}

// The size has to be held in both ways of sending: one answer announces its 1.5 MiB, the other
// gives no length, so there the received bytes must be counted. The invalid signature plays no
// part, as the limit is met first.
TEST_F(PackageInstallTest, APackageLargerThanTheLimitIsNotKept) {
  std::string big(3 << 19, 'b');  // 1.5 MiB
  server.answer("/big", {.body = big});
  server.answer("/big-unannounced", {.body = big, .with_length = false});
  for (const char* path : {"/big", "/big-unannounced"}) {
    auto got = install("sig", "0.1.12", path, UpdateLimits{1 << 20, {}});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Text(), "the update package is larger than 1 MiB") << path;
    EXPECT_FALSE(downloaded) << path;
    std::size_t sum = 0;
    for (auto n : chunks) sum += n;
    // Even the chunks reported before the failure may not add up to more than the limit.
    EXPECT_LE(sum, 1u << 20) << path;
  }
}

// The staging folder can stem from two interrupted steps, told apart by the list. Without one it
// is an unfinished unpacking and goes entirely; with one it is a complete version, from which only
// the named files go, and the folder itself only if that empties it.
TEST_F(UpdaterTest, WhatAnInstallCutShortLeftIsRemovedAtStart) {
  std::string staging = dir.file("app/.quillo.update");
  // An unpacking cut short: only the package's files, no list yet.
  fs::create_directories(staging + "/lib");
  std::ofstream(staging + "/lib/half") << "half";
  remove_update_leftovers(install_dir());
  EXPECT_FALSE(fs::exists(staging));
  // An old version whose removal was cut short: only what its list names goes.
  fs::create_directories(staging);
  std::ofstream(staging + "/quillo-desktop") << "old";
  std::ofstream(staging + "/.quillo-files") << "quillo-desktop\n";
  remove_update_leftovers(install_dir());
  EXPECT_FALSE(fs::exists(staging));
  fs::create_directories(staging);
  std::ofstream(staging + "/quillo-desktop") << "old";
  std::ofstream(staging + "/.quillo-files") << "quillo-desktop\n";
  std::ofstream(staging + "/someone-elses") << "kept";
  remove_update_leftovers(install_dir());
  // The unnamed file keeps the staging folder alive. The installed version beside it must be
  // untouched in any case.
  EXPECT_EQ(read_whole(staging + "/someone-elses"), "kept");
  EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n");
}

// A list that leads out keeps the whole leftover; one that names a file
// behind a link of the folder removes the link, not the file.
TEST_F(UpdaterTest, LeftoversAreRemovedOnlyInsideTheirFolder) {
  const std::string staging = dir.file("app/.quillo.update");
  const std::string thesis = dir.file("documents/thesis.txt");
  fs::create_directories(dir.file("documents"));
  std::ofstream(thesis) << "years of work";
  struct Case {
    std::string name;
    std::string list;               // beside the old version and a link "docs" to the documents
    // Names directly in the folder, sorted. One bad line makes the whole list unusable, so in
    // those cases even quillo-desktop stays, although a valid line names it.
    std::vector<std::string> left;  // in the folder afterwards; none: it is gone
  } cases[] = {
      {"a line that leads out",
       "quillo-desktop\ndocs\n../../documents/thesis.txt\n",
       {".quillo-files", "docs", "quillo-desktop"}},
      {"an absolute line",
       "quillo-desktop\ndocs\n" + thesis + "\n",
       {".quillo-files", "docs", "quillo-desktop"}},
      {"a line through a link", "quillo-desktop\ndocs\ndocs/thesis.txt\n", {}},
  };
  for (const auto& c : cases) {
    // remove_all deletes the link docs left by the case before without following it, so the
    // documents survive this preparation too.
    fs::remove_all(staging);
    fs::create_directories(staging);
    std::ofstream(staging + "/quillo-desktop") << "old";
    fs::create_directory_symlink(dir.file("documents"), staging + "/docs");
    std::ofstream(staging + "/.quillo-files") << c.list;
    remove_update_leftovers(install_dir());
    std::vector<std::string> left;
    // An empty `left` means the folder is gone; without this test the iteration over a missing
    // folder would throw.
    if (fs::exists(fs::symlink_status(staging)))
      for (const auto& e : fs::directory_iterator(staging))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    // The relative line ../../documents/thesis.txt does reach this file from the staging folder,
    // so its survival shows that the line was not acted on.
    EXPECT_EQ(read_whole(thesis), "years of work") << c.name;
    EXPECT_EQ(installed_version(), "#!/bin/sh\necho 0.1.11\n") << c.name;
  }
}

// Only the exact argument --install-update is dropped, since repeating it would start the install
// again after each restart. The program path, the order and arguments that merely begin alike,
// such as --install-update=x, are kept.
TEST(RestartTest, TheRestartDoesNotInstallAgain) {
  EXPECT_THAT(restart_arguments({"/opt/quillo/quillo-desktop", "--install-update",
                                 "--check-updates", "--install-update=x"}),
              ::testing::ElementsAre("/opt/quillo/quillo-desktop", "--check-updates",
                                     "--install-update=x"));
}

}  // namespace
}  // namespace quillo::platform::posix
