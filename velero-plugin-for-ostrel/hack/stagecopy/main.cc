// stagecopy: copies one file to a destination path and makes the destination executable. The
// plugin image's init container uses it to put the plugin into the backup host's plugin folder.
//
// Exit status: 0 on success, 1 for a wrong number of arguments, 2 when opening, creating or
// copying fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferSize = 131072;
constexpr int kUsageStatus = 1;
constexpr int kFailureStatus = 2;

int Fail(const std::string& operation, const char* path, int err) {
  std::fprintf(stderr, "%s %s: %s\n", operation.c_str(), path, std::strerror(err));
  return kFailureStatus;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Closes the descriptors it holds on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int Copy(const char* src, const char* dst) {
  std::printf("Copying %s to %s ...  ", src, dst);
  std::fflush(stdout);

  Fd in;
  in.fd = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return Fail("open", src, errno);

  struct stat dst_stat;
  if (::stat(dst, &dst_stat) != 0) {
    if (errno == ENOENT) {
      int created = ::open(dst, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (created < 0) return Fail("open", dst, errno);
      ::close(created);
    }
  } else {
    // Truncating the destination would destroy a source that is the same file.
    struct stat src_stat;
    if (::fstat(in.fd, &src_stat) == 0 && src_stat.st_dev == dst_stat.st_dev && src_stat.st_ino == dst_stat.st_ino) {
      std::fprintf(stderr, "copy %s to %s: source and destination are the same file\n", src, dst);
      return kFailureStatus;
    }
  }

  Fd out;
  out.fd = ::open(dst, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out.fd < 0) return Fail("open", dst, errno);

  std::vector<char> buffer(kBufferSize);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read", src, errno);
    }
    if (n == 0) break;
    if (!WriteAll(out.fd, buffer.data(), static_cast<size_t>(n))) return Fail("write", dst, errno);
  }

  (void)::fchmod(out.fd, 0755);  // Best effort: a destination we may not change keeps its mode.
  std::printf("done.\n");
  std::fflush(stdout);
  return 0;  // `out` closes before `in`.
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("Error: This command requires two arguments.\nUsage: stagecopy src dst\n");
    return kUsageStatus;
  }
  return Copy(argv[1], argv[2]);
}
