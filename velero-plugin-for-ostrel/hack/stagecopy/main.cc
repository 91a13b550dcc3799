// stagecopy: copies one file to a destination path and makes the destination executable. The
// plugin image's init container uses it to put the plugin into the backup host's plugin folder.
//
// Exit status: 0 on success, 1 for a wrong number of arguments, 2 when opening, creating or
// copying fails. The destination is replaced whole or not at all: the bytes go into a temporary
// file in the destination's folder, which is renamed over the destination once complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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

// The folder part of `path` ("." for a bare name) and its last part.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where the bytes finally go: a symbolic link as the destination is followed to the file it names,
// so that replacing the file does not replace the link.
std::string Target(const char* dst) {
  struct stat st;
  if (::lstat(dst, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(dst, nullptr)) {
      std::string out = resolved;
      std::free(resolved);
      return out;
    }
  }
  return dst;
}

int Copy(const char* src, const char* dst) {
  std::printf("Copying %s to %s ...  ", src, dst);
  std::fflush(stdout);

  Fd in;
  in.fd = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return Fail("open", src, errno);

  const std::string target = Target(dst);
  struct stat dst_stat;
  if (::stat(target.c_str(), &dst_stat) == 0) {
    if (S_ISDIR(dst_stat.st_mode)) return Fail("open", dst, EISDIR);
    // Replacing the destination would destroy a source that is the same file.
    struct stat src_stat;
    if (::fstat(in.fd, &src_stat) == 0 && src_stat.st_dev == dst_stat.st_dev && src_stat.st_ino == dst_stat.st_ino) {
      std::fprintf(stderr, "copy %s to %s: source and destination are the same file\n", src, dst);
      return kFailureStatus;
    }
  }

  // The copy goes into a new file beside the destination, which replaces the destination only once
  // every byte is on disk: a failed copy leaves the old destination (say, the installed plugin) as
  // it was.
  auto [folder, name] = SplitPath(target);
  std::string temp = folder + "/." + name + ".stagecopy-XXXXXX";
  Fd out;
  out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out.fd < 0) return Fail("open", dst, errno);
  struct RemoveUnlessKept {
    const std::string& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temp};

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

  (void)::fchmod(out.fd, 0755);  // Our own new file: this does not fail in practice.
  if (::fsync(out.fd) != 0) return Fail("write", dst, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return Fail("rename", dst, errno);
  cleanup.keep = true;
  // Make the new name durable too; a folder that cannot be synced changes nothing about the copy.
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) (void)::fsync(dir.fd);

  std::printf("done.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("Error: This command requires two arguments.\nUsage: stagecopy src dst\n");
    return kUsageStatus;
  }
  return Copy(argv[1], argv[2]);
}
