// The floor of the import benchmark: how fast this disk takes small files made durable in
// groups. Writes COUNT files of SIZE bytes under temporary names into DIR, makes each group of
// GROUP files durable with one syncfs, then gives the group its final names. Prints the files
// per second.
//
//   zm-syncfs-floor DIR COUNT [SIZE=439] [GROUP=1000]
#include <fcntl.h>
#include <unistd.h>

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
