/*
 * Checks how server addresses are normalized, how texts are quoted for errors, and how the
 * settings file is read, repaired and replaced. The address cases are rows of one parameterized
 * test, which takes either the success or the error branch for each row. The settings tests share
 * a fixture with a temporary folder: a test writes the file itself or saves through update(), then
 * compares the file, the settings in memory and a fresh load. Failed saves are provoked by putting
 * directories where the save needs files.
 */
#include "agent/services/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quillo::agent {

using quillo::testing::readFile;
using quillo::testing::writeFile;
namespace {

using quillo::testing::TempDir;

// The error text is compared in full, and only when want is null; a row that expects success
// leaves it at its default.
struct NormalizeCase {
  const char* name;
  const char* in;
  const char* want;  // nullptr: an error is expected
  const char* error = "";
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizeServerTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeServerTest, Gives) {
  const auto& c = GetParam();
  auto got = NormalizeServer(c.in);
  if (c.want == nullptr) {
    // Prints the address that was wrongly accepted, since the case's name alone would not show it.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  } else {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeServerTest,
    ::testing::Values(
        NormalizeCase{"trimmed_and_https_assumed", "  docs.example  ", "https://docs.example"},
        NormalizeCase{"host_port_app_without_scheme", "docs.example:8443/app/",
                      "https://docs.example:8443"},
        NormalizeCase{"api_then_app_both_go", "https://docs.example/x/api/app",
                      "https://docs.example/x"},
        NormalizeCase{"app_then_api_keeps_app", "https://docs.example/x/app/api",
                      "https://docs.example/x/app"},
        NormalizeCase{"apps_unchanged", "https://docs.example/apps", "https://docs.example/apps"},
        NormalizeCase{"scheme_lowered_host_kept", "HTTP://Docs.Example/app", "http://Docs.Example"},
        NormalizeCase{"user_query_fragment_dropped", "https://u:pw@docs.example:9/p/?q=1#f",
                      "https://docs.example:9/p"},
        NormalizeCase{"slashes_around_app", "https://docs.example//app//", "https://docs.example"},
        NormalizeCase{"path_decoded", "https://docs.example/a%20b/", "https://docs.example/a b"},
        NormalizeCase{"ipv6", "http://[::1]:8080/api/", "http://[::1]:8080"},
        NormalizeCase{"unicode_space_trimmed", "\u00A0\u3000docs.example\u2028\n",
                      "https://docs.example"},
        NormalizeCase{"empty", "   ", nullptr, "empty server address"},
        NormalizeCase{"only_unicode_space", "\u00A0\u2003", nullptr, "empty server address"},
        NormalizeCase{"ftp", "ftp://docs.example", nullptr,
                      "not a server address: \"ftp://docs.example\""},
        NormalizeCase{"no_host", "https:///docs", nullptr,
                      "not a server address: \"https:///docs\""},
        NormalizeCase{"does_not_parse", "docs example", nullptr,
                      "not a server address: \"https://docs example\""},
        NormalizeCase{"quoted_with_escapes", "http://a\tb", nullptr,
                      "not a server address: \"http://a\\tb\""}),
    [](const auto& p) { return std::string(p.param.name); });

// The raw strings include the outer quotes, which are part of the result. A newline has a short
// escape, other control bytes become \x with two hex digits, and so does 0xff, which cannot occur
// in UTF-8. Valid letters outside ASCII stay as they are.
TEST(QuoteTest, EscapesLikeErrorTexts) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\n\x01\x7f"), R"("\n\x01\x7f")");
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("שלום"), "\"שלום\"");
}

class ConfigTest : public ::testing::Test {
 protected:
  // Must name the same file that loadConfig uses inside the folder.
  std::string path() const { return dir.file("config.json"); }

  // Opens the settings anew, so the result comes from the file and not from an earlier object's
  // memory. A failed load is recorded and gives a default Config, so the calling test can go on
  // without touching an empty result.
  Config load() {
    auto s = loadConfig(dir.path());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? (*s)->get() : Config{};
  }

  TempDir dir;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  Config c = load();
  EXPECT_EQ(c.Server, kDefaultServer);
  EXPECT_FALSE(c.Connected);
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.OfflineFiles, "opened");
  EXPECT_EQ(c.MaxFilesMB, 2048);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigTest, DecodesOverDefaultsAndRepairsValues) {
  struct Case {
    const char* file;
    Config want;
  };
  // Fills Config by position, so the parameters must keep the order of its fields.
  auto cfg = [](std::string server, bool connected, std::int64_t port, std::string files,
                std::int64_t mb) {
    return Config{server, connected, port, files, mb};
  };
  // Member names match in any case, but values do not: "All" is not "all" and falls back to
  // "opened". A negative size and an unusable server also fall back to their defaults. A null
  // leaves the value alone, and of two server members the later one counts.
  const Case cases[] = {
      {R"({"SERVER":"docs.example:8443/app/"})",
       cfg("https://docs.example:8443", false, 0, "opened", 2048)},
      {R"({"max_files_mb":-5,"offline_files":"All"})",
       cfg(std::string(kDefaultServer), false, 0, "opened", 2048)},
      {R"({"offline_files":"all","max_files_mb":10,"Connected":true,"port":5000})",
       cfg(std::string(kDefaultServer), true, 5000, "all", 10)},
      {R"({"server":"ftp://x","unknown":[1,2]})",
       cfg(std::string(kDefaultServer), false, 0, "opened", 2048)},
      {R"({"server":null,"connected":null,"server":"https://b.example/api"})",
       cfg("https://b.example", false, 0, "opened", 2048)},
      {"null", cfg(std::string(kDefaultServer), false, 0, "opened", 2048)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(path(), c.file);
    Config got = load();
    EXPECT_EQ(got.Server, c.want.Server);
    EXPECT_EQ(got.Connected, c.want.Connected);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.OfflineFiles, c.want.OfflineFiles);
    EXPECT_EQ(got.MaxFilesMB, c.want.MaxFilesMB);
  }
}

// An empty file is an error, whereas a missing one gives the defaults. A port given as text fails
// the load too; only values of the right type are repaired.
TEST_F(ConfigTest, UndecodableFileFailsWithConfigPrefix) {
  for (const char* text : {"not json", "", R"({"port":"80"})", R"([1])"}) {
    SCOPED_TRACE(text);
    writeFile(path(), text);
    auto s = loadConfig(dir.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with("config: ")) << s.error().Text();
  }
}

TEST_F(ConfigTest, UpdateWritesIndentedFileWithoutPortZero) {
  auto s = loadConfig(dir.path());
  ASSERT_TRUE(s);
  auto saved = (*s)->update([](Config& c) {
    c.Server = "https://docs.example/a&b";
    c.Connected = true;
  });
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->Connected);
  // Compares the exact bytes: the ampersand is escaped, and no newline follows the closing brace.
  EXPECT_EQ(readFile(path()),
            "{\n"
            "  \"server\": \"https://docs.example/a\\u0026b\",\n"
            "  \"connected\": true,\n"
            "  \"offline_files\": \"opened\",\n"
            "  \"max_files_mb\": 2048\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask strips the file type bits; what remains lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

  ASSERT_TRUE((*s)->update([](Config& c) { c.Port = 4321; }));
  // Searching for both lines together also fixes the port's place, directly after connected.
  EXPECT_NE(readFile(path()).find("\"connected\": true,\n  \"port\": 4321,\n"), std::string::npos);
  EXPECT_EQ(load().Port, 4321);
}

TEST_F(ConfigTest, FailedUpdateLeavesFileAndSettings) {
  auto s = loadConfig(dir.path());
  ASSERT_TRUE(s);
  // A saved 1111 differs both from the default 0 and from the values tried below, so the port
  // tells which save took effect.
  ASSERT_TRUE((*s)->update([](Config& c) { c.Port = 1111; }));
  std::string before = readFile(path());

  // The temporary file cannot be created.
  std::filesystem::create_directory(path() + ".tmp");
  auto failed = (*s)->update([](Config& c) { c.Port = 2222; });
  EXPECT_FALSE(failed);
  EXPECT_EQ((*s)->get().Port, 1111);
  EXPECT_EQ(readFile(path()), before);
  // Without this the next update would fail at the temporary file again and not reach the rename.
  std::filesystem::remove(path() + ".tmp");

  // The rename cannot replace what is there.
  std::filesystem::remove(path());
  // A file cannot be renamed over a directory, so the save gets as far as its last step and fails
  // there.
  std::filesystem::create_directories(dir.file("config.json/inner"));
  EXPECT_FALSE((*s)->update([](Config& c) { c.Port = 3333; }));
  EXPECT_EQ((*s)->get().Port, 1111);
}

}  // namespace
}  // namespace quillo::agent
