// Runs the built stagecopy binary on temporary files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// status is -1 when the child did not exit normally, for example when a signal killed it.
struct Result {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  // A missing file and an empty one both give an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class StagecopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/stagecopyXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& data, mode_t mode = 0644) {
    // The temporary stream closes at the end of this statement, before the chmod; the chmod then
    // sets the mode exactly, whatever the umask.
    std::ofstream(Path(name), std::ios::binary) << data;
    ::chmod(Path(name).c_str(), mode);
  }

  Result Run(const std::vector<std::string>& args, mode_t umask_value = 022) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, Path(".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, Path(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> store = {STAGECOPY_BINARY};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of store, so store must not grow after this loop.
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    // The child inherits the umask, which is process-wide, so it is changed only around the spawn.
    mode_t old = ::umask(umask_value);
    pid_t pid;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp), 0);
    ::umask(old);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(Path(".out")), Slurp(Path(".err"))};
    return r;
  }

  mode_t Mode(const std::string& name) {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    // Drops the file type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(StagecopyTest, WrongArgumentCounts) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b", "c"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: This command requires two arguments.\nUsage: stagecopy src dst\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StagecopyTest, CopiesAndMakesExecutable) {
  // 300000 bytes exceed the copier's buffer of 131072, so the copy needs at least three reads
  // (131072 + 131072 + 37856). Multiplying by 7 runs through all 256 byte values, including zero.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    std::string name, source, existing;  // existing: the destination's previous content, "-" for none
    mode_t umask_value;
  };
  const std::vector<Case> cases = {
      {"new destination, strict umask", big, "-", 0777},
      {"longer destination is truncated", "short", std::string(1000, 'x'), 022},
      {"empty source", "", "-", 022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("src", c.source);
    std::filesystem::remove(Path("dst"));
    // A mode of 0600 beforehand shows that 0755 comes from the copy; the 1000 old bytes would show
    // up behind the 5 of "short" if any survived.
    if (c.existing != "-") Write("dst", c.existing, 0600);
    Result r = Run({Path("src"), Path("dst")}, c.umask_value);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Copying " + Path("src") + " to " + Path("dst") + " ...  done.\n");
    EXPECT_EQ(Slurp(Path("dst")), c.source);
    EXPECT_EQ(Mode("dst"), 0755u);
  }
}

TEST_F(StagecopyTest, Failures) {
  Result r = Run({Path("missing"), Path("dst")});
  EXPECT_EQ(r.status, 2);
  // The progress text is flushed before the source is opened, so it appears without "done." when
  // opening fails.
  EXPECT_EQ(r.out, "Copying " + Path("missing") + " to " + Path("dst") + " ...  ");
  EXPECT_NE(r.err.find("open " + Path("missing")), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(Path("dst"))) << "the destination is not created";

  Write("src", "data");
  std::filesystem::create_directory(Path("dir"));
  r = Run({Path("src"), Path("dir")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(Path("dir")), std::string::npos) << r.err;

  // The temporary file cannot be created in a folder that does not exist.
  r = Run({Path("src"), Path("nofolder/dst")});
  EXPECT_EQ(r.status, 2);

  // Copying a file onto itself must not destroy it.
  r = Run({Path("src"), Path("src")});
  // Device and inode numbers match, so the copier stops before it creates a temporary file.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Slurp(Path("src")), "data");
}

// Names in the test folder other than the test's own files (leftover temporary files show here).
std::vector<std::string> Leftovers(const std::string& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name == ".out" || name == ".err") continue;
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

// A copy whose read fails leaves the installed destination exactly as it was.
TEST_F(StagecopyTest, FailedReadKeepsTheOldDestination) {
  std::filesystem::create_directory(Path("srcdir"));
  struct Case {
    std::string name, source, error;
  };
  // Both sources open without error and fail at the first read. By then the temporary file exists,
  // so these cases cover its removal as well as the untouched destination.
  const std::vector<Case> cases = {
      {"directory as source", Path("srcdir"), "read " + Path("srcdir") + ": Is a directory"},
      // Its first bytes are the copier's own unmapped page zero: every read fails.
      {"unreadable file", "/proc/self/mem", "read /proc/self/mem: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that every copy starts from the same content and mode.
    Write("dst", "old plugin binary", 0755);
    Result r = Run({c.source, Path("dst")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Copying " + c.source + " to " + Path("dst") + " ...  ");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(Path("dst")), "old plugin binary");
    EXPECT_EQ(Mode("dst"), 0755u);
    EXPECT_EQ(Leftovers(dir_, {"dst", "srcdir"}), std::vector<std::string>{});
  }
}

TEST_F(StagecopyTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  Write("src", "new plugin binary");
  Write("dst", std::string(5000, 'o'), 0600);
  Result r = Run({Path("src"), Path("dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(Path("dst")), "new plugin binary");
  EXPECT_EQ(Mode("dst"), 0755u);
  EXPECT_EQ(Leftovers(dir_, {"src", "dst"}), std::vector<std::string>{});

  // A relative destination in the working directory.
  std::filesystem::path old_cwd = std::filesystem::current_path();
  // The child inherits the working directory. For the bare name "rel" the copier puts its
  // temporary file in "."; Run's own output paths are absolute and still end up in the test
  // folder.
  std::filesystem::current_path(dir_);
  r = Run({"src", "rel"});
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(Path("rel")), "new plugin binary");
  EXPECT_EQ(Mode("rel"), 0755u);

  // A symbolic link as the destination: the file it names is replaced, the link stays.
  std::filesystem::create_directory(Path("real"));
  Write("real/plugin", "old", 0644);
  // The copier resolves the link first, so its temporary file is created in real/ beside the
  // target. That is why the leftovers are looked for there.
  std::filesystem::create_symlink(Path("real/plugin"), Path("link"));
  r = Run({Path("src"), Path("link")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  EXPECT_EQ(Slurp(Path("real/plugin")), "new plugin binary");
  EXPECT_EQ(Mode("real/plugin"), 0755u);
  EXPECT_EQ(Leftovers(Path("real"), {"plugin"}), std::vector<std::string>{});
}

}  // namespace
