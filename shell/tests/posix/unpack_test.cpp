// Unpacking an update package: what an archive may make (plain files,
// folders, links that stay inside), what it may not (devices, FIFOs, hard
// links, set-user-ID bits, names and links that lead out or hold a control
// character), what is never made in place of the skipped name, and its bounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/unpack.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tar.h"

namespace quillo::platform::posix {
namespace {

namespace fs = std::filesystem;
using quillo::testing::file;
using quillo::testing::folder;
using quillo::testing::pax;
using quillo::testing::symlink;
using quillo::testing::TarEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each unpack() call replaces "out" and the package file, so a test must look at the result of one
// call, through out() and mode_of(), before it makes the next. `dir` holds both, which lets a test
// also check that nothing appeared beside them.
class UnpackTest : public ::testing::Test {
 protected:
  // Unpacks `bytes` (gzip) into a new folder "out".
  Result<std::vector<std::string>> unpack(const std::string& bytes, UnpackLimits limits = {},
                                          const std::string& skip = "") {
    // Starting from an empty folder keeps the cases of a table apart: a file left by one would
    // otherwise count as made, or as in the way, in the next.
    fs::remove_all(out());
    fs::create_directories(out());
    std::string package = dir.file("package.tar.gz");
    // The stream is a temporary, closed at the end of this statement, so the package is complete
    // on disk before it is opened for reading.
    std::ofstream(package, std::ios::binary) << bytes;
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    auto got = unpack_archive(fd, out(), limits, skip);
    ::close(fd);
    return got;
  }
  fs::path out() const { return fs::path(dir.path()) / "out"; }
  unsigned mode_of(const std::string& rel) const {
    // Zeroed first, so that a failed lstat gives mode 0 and not an arbitrary value. lstat looks at
    // a link itself and not at its target.
    struct stat st {};
    ::lstat((out() / rel).c_str(), &st);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the permissions, so
    // an expected 0755 also proves that those three are off.
    return st.st_mode & 07777;
  }

  quillo::testing::TempDir dir;
};

// The program is packed with mode 06755 and must arrive as 0755; README is packed with 01666 and
// must arrive as 0644, without the sticky bit and without write permission for group and others.
TEST_F(UnpackTest, FilesFoldersAndLinksInsideAreMadeWithoutSpecialBits) {
  // 120 bytes do not fit the 100-byte name field of a header, so the name travels in an 'L' entry
  // and replaces the short name of the entry that follows it.
  std::string long_name = std::string(120, 'n');
  auto made = unpack(quillo::testing::tar_gz({
                         folder("./"),
                         folder("./bin/"),
                         file("./bin/quillo-desktop", "program", 04755 | 02000),
                         file("README", "text", 01666),
                         symlink("current", "bin/quillo-desktop"),
                         symlink("bin/readme", "../README"),
                         {"././@LongLink", 'L', long_name + std::string(1, '\0'), 0644, ""},
                         file("ignored-short-name", "long"),
                         {"PaxHeaders/x", 'x', "25 path=bin/from-pax.txt\n", 0644, ""},
                         file("ignored", "pax"),
                         file(".quillo-files", "a list the package brought"),
                     }),
                     {}, ".quillo-files");
  ASSERT_TRUE(made) << made.error().Text();
  // The result keeps the order of the archive, drops a leading "./" and marks folders with a
  // trailing slash. The root entry "./" is not listed, nor is the skipped name, nor are the 'L'
  // and 'x' entries, which only name their successors.
  EXPECT_THAT(*made, ElementsAre("bin/", "bin/quillo-desktop", "README", "current", "bin/readme",
                                 long_name, "bin/from-pax.txt"));
  EXPECT_EQ(mode_of("bin/quillo-desktop"), 0755u);
  EXPECT_EQ(mode_of("README"), 0644u);
  EXPECT_EQ(mode_of("bin"), 0755u);
  EXPECT_EQ(fs::read_symlink(out() / "current"), "bin/quillo-desktop");
  // Reads through the link: bin/readme points to ../README, which is still inside the folder
  // although its target starts with "..".
  EXPECT_EQ(quillo::testing::readFile(out() / "bin/readme"), "text");
  EXPECT_EQ(quillo::testing::readFile(out() / long_name), "long");
  EXPECT_EQ(quillo::testing::readFile(out() / "bin/from-pax.txt"), "pax");
  EXPECT_FALSE(fs::exists(out() / ".quillo-files"));
}

TEST_F(UnpackTest, EntriesThatLeadOutOrAreNoPlainFileFail) {
  // A pax value keeps its NUL bytes: "..\0" is no ".." to the checks, but is
  // one to the system calls.
  const std::string nul(1, '\0'), up = ".." + nul;
  // `error` is only a part of the expected text. Control characters are expected in escaped form,
  // such as \x00 or \n, so that the message shows what the name really holds.
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"a character device", {{"tty", '3', "", 0666, ""}}, "holds a character device (tty)"},
      {"a block device", {{"sda", '4', "", 0666, ""}}, "holds a block device (sda)"},
      {"a FIFO", {{"pipe", '6', "", 0644, ""}}, "holds a FIFO (pipe)"},
      {"a hard link", {file("a", "x"), {"b", '1', "", 0644, "a"}}, "holds a hard link (b)"},
      {"an absolute name", {file("/etc/evil", "x")}, "absolute name: /etc/evil"},
      {"a name with ..", {file("bin/../../evil", "x")}, "a name with \"..\": bin/../../evil"},
      {"an absolute link", {symlink("l", "/etc/passwd")}, "leads outside its folder: l -> /etc"},
      {"a link above the folder", {symlink("bin/l", "../../etc")}, "leads outside"},
      {"a link with .. after a name", {symlink("l", "bin/../..")}, "leads outside"},
      {"a name through a link",
       {folder("sub/"), symlink("l", "sub"), file("l/f", "x")},
       "leads through a link or a file: l/f"},
      {"a NUL in a pax name",
       {pax("path", up + "/evil"), file("x", "x")},
       "a name with a control character: ..\\x00/evil"},
      {"a NUL in a pax name of a folder",
       {pax("path", up + "/evil-folder/"), folder("x/")},
       "a name with a control character: ..\\x00/evil-folder/"},
      {"a NUL in a pax name of a link",
       {pax("path", up + "/evil-link"), symlink("x", "a")},
       "a name with a control character: ..\\x00/evil-link"},
      {"a NUL in a pax link target",
       {pax("linkpath", up + "/" + up), symlink("l", "a")},
       "a link with a control character: l -> ..\\x00/..\\x00"},
      {"the list's name and a NUL",
       {pax("path", ".quillo-files" + nul), file("x", "quillo-desktop\n../../evil\n")},
       "a name with a control character: .quillo-files\\x00"},
      {"a line feed in a name",
       {file("notes\nv2.txt", "x")},
       "a name with a control character: notes\\nv2.txt"},
      {"a line feed in a pax name",
       {pax("path", "bin\n/notes.txt"), file("x", "x")},
       "a name with a control character: bin\\n/notes.txt"},
      {"a carriage return in a long name",
       {{"././@LongLink", 'L', "notes\rv2.txt" + nul, 0644, ""}, file("x", "x")},
       "a name with a control character: notes\\rv2.txt"},
      {"a line feed in a link target",
       {symlink("l", "a\nb")},
       "a link with a control character: l -> a\\nb"},
      {"a file named twice", {file("a", "x"), file("a", "y")}, "holds a twice"},
      {"an archive cut short", {file("a", std::string(5000, 'x'))}, "cut short"},
  };
  for (const auto& c : cases) {
    // The tar is cut before it is compressed, so the gzip stream itself is whole and only the
    // archive is short. 2048 bytes leave the 512-byte header and 1536 of the 5000 bytes it
    // announces.
    std::string bytes = c.name == "an archive cut short"
                            ? quillo::testing::gzip(quillo::testing::tar(c.entries).substr(0, 2048))
                            : quillo::testing::tar_gz(c.entries);
    auto made = unpack(bytes, {}, ".quillo-files");
    ASSERT_FALSE(made) << c.name;
    EXPECT_THAT(made.error().Text(), HasSubstr(c.error)) << c.name;
  }
  // Nothing was made outside the folder.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "evil"));
  // Names that the table tries to reach, such as ..\x00/evil-folder, would land right beside
  // "out", so the whole parent folder is compared: only "out" and the package may be there.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_THAT(beside, ElementsAre("out", "package.tar.gz"));
}

// Unlike the entries of the test before, these do not fail the archive: whatever would occupy the
// skipped name, as a file, link or folder, is passed over and the rest is unpacked.
TEST_F(UnpackTest, NothingIsMadeInThePlaceOfTheSkippedName) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"a file named through \".\"", {file("./.quillo-files", "../../evil\n")}},
      {"a file named in pax", {pax("path", ".quillo-files"), file("x", "../../evil\n")}},
      {"a link to a list of the package",
       {file("list", "../../evil\n"), symlink(".quillo-files", "list")}},
      {"a folder and its contents",
       {folder(".quillo-files/"), file(".quillo-files/x", "y"), symlink(".quillo-files/l", "x")}},
      {"a file in a folder made on the way", {file(".quillo-files/x/y", "z")}},
  };
  for (const auto& c : cases) {
    std::vector<TarEntry> entries = c.entries;
    // The last entry shows that the content of a skipped entry was consumed too. If it were not,
    // its bytes would be taken for the next header and this file would be lost or wrong.
    entries.push_back(file("after", "read in step"));
    auto made = unpack(quillo::testing::tar_gz(entries), {}, ".quillo-files");
    ASSERT_TRUE(made) << c.name << ": " << made.error().Text();
    for (const auto& e : *made) EXPECT_FALSE(e.starts_with(".quillo-files")) << c.name << ": " << e;
    // symlink_status does not follow links, so a link left under the skipped name would be found
    // even if its target did not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / ".quillo-files"))) << c.name;
    EXPECT_EQ(quillo::testing::readFile(out() / "after"), "read in step") << c.name;
  }
}

TEST_F(UnpackTest, ThePackageStaysWithinItsBounds) {
  // At most 1000 bytes of content and 3 entries. 600 + 400 bytes just fit, 600 + 401 do not. The
  // file d/e/a already uses up three entries, as d and d/e are made for it, so d/e/b is the
  // fourth.
  UnpackLimits small{1000, 3};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;  // "" when it unpacks
  } cases[] = {
      {"at the bounds", {file("a", std::string(600, 'x')), file("b", std::string(400, 'x'))}, ""},
      {"one byte more",
       {file("a", std::string(600, 'x')), file("b", std::string(401, 'x'))},
       "unpacks to more than 1000 bytes"},
      {"a file announcing more than it holds",
       {file("a", std::string(5000, 'x'))},
       "unpacks to more than 1000 bytes"},
      {"one entry more",
       {folder("d/"), file("d/a", ""), file("d/b", ""), file("d/c", "")},
       "more than 3 entries"},
      {"folders made on the way count",
       {file("d/e/a", ""), file("d/e/b", "")},
       "more than 3 entries"},
  };
  for (const auto& c : cases) {
    auto made = unpack(quillo::testing::tar_gz(c.entries), small);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.name << ": " << made.error().Text();
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_THAT(made.error().Text(), HasSubstr(c.error)) << c.name;
    }
  }
  // 5 MB of zeros would unpack to 1 GiB and more: it ends at the bound.
  auto zeros = unpack(quillo::testing::tar_gz({file("zeros", std::string(8 << 20, '\0'))}),
                      UnpackLimits{1 << 20, 10});
  ASSERT_FALSE(zeros);
  EXPECT_THAT(zeros.error().Text(), HasSubstr("unpacks to more than 1 MiB"));
  // The file holds 8 MiB against a bound of 1 MiB, and no shortened version of it may remain under
  // its name.
  EXPECT_FALSE(fs::exists(out() / "zeros"));
}

}  // namespace
}  // namespace quillo::platform::posix
