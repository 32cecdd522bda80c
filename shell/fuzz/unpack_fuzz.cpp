// Fuzzes the unpacking of an update package. The first input byte says how
// the rest reaches the unpacker: odd, as the package's bytes themselves (the
// gzip reader is fuzzed too); even, as a tar archive that the target
// compresses first. Each input is unpacked into a new folder with small
// limits. Besides crashes and hangs it checks that nothing is made beside the
// folder and that every link made resolves inside it.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io.h"
#include "platform/posix/unpack.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// A folder of this process's own, removed at its exit.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "unpack_fuzz.XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::string gzip(std::string_view raw) {
  z_stream z{};
  check(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool inside(const fs::path& p, const fs::path& top) {
  auto rel = p.lexically_relative(top);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string package = (data[0] & 1) ? std::string(rest) : gzip(rest);

  quillo::Fd pkg(::memfd_create("package", MFD_CLOEXEC));
  check(pkg.valid());
  check(::write(pkg.get(), package.data(), package.size()) == static_cast<ssize_t>(package.size()));
  check(::lseek(pkg.get(), 0, SEEK_SET) == 0);

  const fs::path into = scratch.root / "into";
  fs::create_directory(into);
  quillo::platform::posix::UnpackLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 64;
  (void)quillo::platform::posix::unpack_archive(pkg.get(), into, limits, ".skipped");

  const fs::path top = fs::canonical(into);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code resolve;
    fs::path target = fs::weakly_canonical(it->path(), resolve);
    if (!resolve) check(target == top || inside(target, top));
  }
  fs::remove_all(into);
  check(fs::is_empty(scratch.root));
  return 0;
}
