// The floor of the import benchmark: how fast this disk takes small files made durable in
// groups. Writes COUNT files of SIZE bytes under temporary names into DIR, makes each group of
// GROUP files durable with one syncfs, then gives the group its final names. Prints the files
// per second.
//
// With "steps" it measures instead the least an import of COUNT one-coin files must ask of the
// disk, group by group, each step made durable with one syncfs: read each source file; write its
// coin with the proposed numbers (SIZE + 400 bytes) into Suspect under a temporary name and give
// it its name; move the source into Imported; write the coin's new bytes beside its Suspect file
// and rename them over it; move the file into Bank. Prints the coins per second.
//
// With "move": COUNT files of SIZE bytes made beforehand in DIR/from are renamed into DIR/to, each
// group of GROUP renames made durable with one syncfs. Prints the files per second.
//
// With "listing": the names of every file in the folders below DIR (DIR/*/ and DIR/*/*/, no
// further) are read, as a wallet listing reads its folders; nothing is opened. COUNT is not
// used. Prints the names per second.
//
// With "zip": every file of DIR is read and written as a deflated entry of one archive made with
// the zip library, in DIR's parent folder, then made durable and removed. COUNT is not used.
// Prints the entries per second.
//
//   zm-syncfs-floor DIR COUNT [SIZE=439] [GROUP=1000] [steps|move|listing|zip]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

// Writes data to path (created, never replacing a file).
bool WriteNew(const std::string& path, const std::vector<unsigned char>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

int ImportSteps(const std::string& dir, long count, long size, long group) {
  const std::string src = dir + "/src", suspect = dir + "/Suspect", imported = dir + "/Imported", bank = dir + "/Bank";
  for (const auto& d : {src, suspect, imported, bank})
    if (::mkdir(d.c_str(), 0700) != 0) return Die("mkdir " + d);
  std::vector<unsigned char> coin(static_cast<size_t>(size)), withPans(static_cast<size_t>(size) + 400);
  for (size_t i = 0; i < withPans.size(); i++) withPans[i] = static_cast<unsigned char>(i * 131 + 7);
  std::copy_n(withPans.begin(), coin.size(), coin.begin());
  for (long i = 0; i < count; i++)
    if (!WriteNew(src + "/c" + std::to_string(i) + ".bin", coin)) return Die("write source");
  ::sync();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Die("open " + dir);
  auto name = [](const std::string& d, const char* prefix, long i) { return d + "/" + prefix + std::to_string(i) + ".bin"; };
  auto step = [&](long first, long last, auto&& each) -> bool {
    for (long i = first; i < last; i++)
      if (!each(i)) return false;
    return ::syncfs(dfd) == 0;
  };
  std::vector<unsigned char> buf(4096);
  const auto t0 = std::chrono::steady_clock::now();
  for (long first = 0; first < count; first += group) {
    const long last = std::min(count, first + group);
    bool ok = step(first, last, [&](long i) {
      int fd = ::open(name(src, "c", i).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool r = ::read(fd, buf.data(), buf.size()) == size;
      return ::close(fd) == 0 && r && WriteNew(name(suspect, ".t", i), withPans);
    });
    ok = ok && step(first, last, [&](long i) { return ::rename(name(suspect, ".t", i).c_str(), name(suspect, "c", i).c_str()) == 0; });
    ok = ok && step(first, last, [&](long i) { return ::rename(name(src, "c", i).c_str(), name(imported, "c", i).c_str()) == 0; });
    ok = ok && step(first, last, [&](long i) { return WriteNew(name(suspect, ".n", i), coin); });
    ok = ok && step(first, last, [&](long i) { return ::rename(name(suspect, ".n", i).c_str(), name(suspect, "c", i).c_str()) == 0; });
    ok = ok && step(first, last, [&](long i) { return ::rename(name(suspect, "c", i).c_str(), name(bank, "c", i).c_str()) == 0; });
    if (!ok) return Die("import steps");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(dfd);
  std::printf("%ld coins in %.3f s: %.0f coins/s\n", count, secs, secs > 0 ? count / secs : 0.0);
  return 0;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int Report(long n, const char* what, double secs) {
  std::printf("%ld %s in %.3f s: %.0f %s/s\n", n, what, secs, secs > 0 ? n / secs : 0.0, what);
  return 0;
}

int Move(const std::string& dir, long count, long size, long group) {
  const std::string from = dir + "/from", to = dir + "/to";
  for (const auto& d : {from, to})
    if (::mkdir(d.c_str(), 0700) != 0) return Die("mkdir " + d);
  std::vector<unsigned char> coin(static_cast<size_t>(size), 7);
  for (long i = 0; i < count; i++)
    if (!WriteNew(from + "/c" + std::to_string(i) + ".bin", coin)) return Die("write source");
  ::sync();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Die("open " + dir);
  const auto t0 = std::chrono::steady_clock::now();
  for (long first = 0; first < count; first += group) {
    const long last = std::min(count, first + group);
    for (long i = first; i < last; i++) {
      const std::string n = "/c" + std::to_string(i) + ".bin";
      if (::rename((from + n).c_str(), (to + n).c_str()) != 0) return Die("rename");
    }
    if (::syncfs(dfd) != 0) return Die("syncfs");
  }
  const double secs = Since(t0);
  ::close(dfd);
  return Report(count, "files", secs);
}

// The names of the files in dir (sub-folders followed down to depth more levels).
long ListNames(const std::string& dir, int depth) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    if (e->d_type == DT_DIR) {
      if (depth > 0) n += ListNames(dir + "/" + e->d_name, depth - 1);
    } else {
      n++;
    }
  }
  ::closedir(d);
  return n;
}

int Listing(const std::string& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  const long n = ListNames(dir, 2);
  return Report(n, "names", Since(t0));
}

int Zip(const std::string& dir) {
  const std::string out = dir + "/../.floor.zip";
  const auto t0 = std::chrono::steady_clock::now();
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return Die("zip_open " + out);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Die("opendir " + dir);
  std::vector<std::vector<unsigned char>> held;  // the archive reads them when it is closed
  std::vector<unsigned char> buf(65536);
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR) continue;
    const std::string path = dir + "/" + e->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Die("open " + path);
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (got < 0) return Die("read " + path);
    held.emplace_back(buf.begin(), buf.begin() + got);
    zip_source_t* src = zip_source_buffer(za, held.back().data(), held.back().size(), 0);
    const zip_int64_t idx = src ? zip_file_add(za, e->d_name, src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) return Die("zip_file_add");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    n++;
  }
  ::closedir(d);
  if (zip_close(za) != 0) return Die("zip_close");
  int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) return Die("fsync " + out);
  ::close(fd);
  const double secs = Since(t0);
  ::unlink(out.c_str());
  return Report(n, "entries", secs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR COUNT [SIZE] [GROUP]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const long size = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 439;
  const long group = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 1000;
  if (count < 1 || size < 1 || group < 1) return 2;
  const std::string mode = argc > 5 ? argv[5] : "";
  if (mode == "steps") return ImportSteps(dir, count, size, group);
  if (mode == "move") return Move(dir, count, size, group);
  if (mode == "listing") return Listing(dir);
  if (mode == "zip") return Zip(dir);
  std::vector<unsigned char> data(static_cast<size_t>(size));
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 131 + 7);

  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Die("open " + dir);
  const auto t0 = std::chrono::steady_clock::now();
  for (long first = 0; first < count; first += group) {
    const long last = std::min(count, first + group);
    for (long i = first; i < last; i++) {
      const std::string tmp = dir + "/.f" + std::to_string(i) + ".tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return Die("open " + tmp);
      if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return Die("write " + tmp);
      if (::close(fd) != 0) return Die("close " + tmp);
    }
    if (::syncfs(dfd) != 0) return Die("syncfs");
    for (long i = first; i < last; i++) {
      const std::string tmp = dir + "/.f" + std::to_string(i) + ".tmp";
      const std::string fin = dir + "/f" + std::to_string(i) + ".bin";
      if (::rename(tmp.c_str(), fin.c_str()) != 0) return Die("rename " + tmp);
    }
  }
  if (::fsync(dfd) != 0) return Die("fsync " + dir);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(dfd);
  std::printf("%ld files in %.3f s: %.0f files/s\n", count, secs, secs > 0 ? count / secs : 0.0);
  return 0;
}
