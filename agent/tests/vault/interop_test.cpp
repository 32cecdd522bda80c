// Interoperation with the reference programs `age` and `age-keygen`, both
// ways: what one side encrypts the other decrypts, and their keys are ours.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "vault/age.h"
#include "vault/file_keys.h"
#include "vault/vault.h"
#include "vault_test_util.h"

namespace quillo::vault {

using quillo::testing::readFile;
namespace {

using testing::TestBytes;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a program without a shell; its standard output goes to outPath when
// given. Returns the exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::string& outPath = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = outPath.empty() ? ::open("/dev/null", O_WRONLY)
                              : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class AgeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    age_ = FindProgram("age");
    keygen_ = FindProgram("age-keygen");
    if (age_.empty() || keygen_.empty()) GTEST_SKIP() << "age and age-keygen are not installed";
    char tmpl[] = "/tmp/quillo-vault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

  // Our encryption, as a file; with `keys`, sealed under the name "entry".
  void EncryptFile(const X25519Recipient& to, std::string_view plain,
                   const std::filesystem::path& out, FileKeys* keys = nullptr) {
    auto fd = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.has_value());
    FdStream w(fd->get());
    auto enc = AgeEncryptor::Start(w, to, keys, "entry");
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE((*enc)->Write(plain).has_value());
    ASSERT_TRUE((*enc)->Close().has_value());
    ASSERT_TRUE(fd->Close().has_value());
  }

  // Our decryption of a file.
  Result<std::string> DecryptFile(const X25519Identity& id, const std::filesystem::path& in) {
    auto fd = OpenFile(in, O_RDONLY);
    if (!fd) return Fail(fd.error());
    FdStream r(fd->get());
    auto dec = AgeDecryptor::Open(r, id);
    if (!dec) return Fail(dec.error());
    return ReadAll(**dec);
  }

  std::string age_, keygen_;
  std::filesystem::path dir_;
};

const std::size_t kSizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 77};

TEST_F(AgeInterop, KeysOfAgeKeygenOpenAndAgeDecryptsOurFiles) {
  ASSERT_EQ(RunProgram({keygen_, "-o", Path("key.txt")}), 0);
  std::string keyFile = readFile(Path("key.txt"));
  // The file has comment lines, then the key itself.
  auto at = keyFile.find("AGE-SECRET-KEY-1");
  ASSERT_NE(at, std::string::npos);
  auto v = Vault::New(keyFile.substr(at));
  ASSERT_TRUE(v.has_value()) << v.error().Text();

  ASSERT_EQ(RunProgram({keygen_, "-y", Path("key.txt")}, Path("pub.txt")), 0);
  EXPECT_EQ(readFile(Path("pub.txt")), v->rcpt().String() + "\n");

  // Each size written fresh, and written again under one name as the store
  // rewrites an entry: that file takes the header of the one before it.
  FileKeys keys;
  for (std::size_t n : kSizes) {
    for (FileKeys* k : {static_cast<FileKeys*>(nullptr), &keys}) {
      SCOPED_TRACE(::testing::Message() << n << (k ? " under one name" : ""));
      std::string plain = TestBytes(n, static_cast<std::uint32_t>(n));
      EncryptFile(v->rcpt(), plain, Path("ours.age"), k);
      ASSERT_EQ(
          RunProgram({age_, "-d", "-i", Path("key.txt"), "-o", Path("out.bin"), Path("ours.age")}),
          0);
      EXPECT_TRUE(readFile(Path("out.bin")) == plain);
    }
  }
}

TEST_F(AgeInterop, AgeEncryptsToOurKeys) {
  std::string key = Generate().value();
  auto v = Vault::New(key).value();
  WriteFile(Path("ours.txt"), key + "\n");
  ASSERT_EQ(RunProgram({keygen_, "-y", Path("ours.txt")}, Path("pub.txt")), 0);
  EXPECT_EQ(readFile(Path("pub.txt")), v.rcpt().String() + "\n");

  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string plain = TestBytes(n, static_cast<std::uint32_t>(n) + 7);
    WriteFile(Path("plain.bin"), plain);
    // To the recipient text, and to the identity file's own recipient.
    ASSERT_EQ(RunProgram({age_, "-r", v.rcpt().String(), "-o", Path("a.age"), Path("plain.bin")}),
              0);
    ASSERT_EQ(
        RunProgram({age_, "-e", "-i", Path("ours.txt"), "-o", Path("b.age"), Path("plain.bin")}),
        0);
    for (const char* f : {"a.age", "b.age"}) {
      auto got = DecryptFile(v.id(), Path(f));
      ASSERT_TRUE(got.has_value()) << f << ": " << got.error().Text();
      EXPECT_TRUE(*got == plain) << f;
    }
  }

  // A file for someone else is no match for us.
  ASSERT_EQ(RunProgram({keygen_, "-o", Path("theirs.txt")}), 0);
  ASSERT_EQ(
      RunProgram({age_, "-e", "-i", Path("theirs.txt"), "-o", Path("c.age"), Path("plain.bin")}),
      0);
  auto got = DecryptFile(v.id(), Path("c.age"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoIdentityMatch()));
}

}  // namespace
}  // namespace quillo::vault
