#include "platform/file/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// A file-size limit makes write(2) fail part-way, even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quarn-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

struct ModeCase {
  mode_t umask;
  mode_t mode;
};
const std::vector<ModeCase> kModeCases = {
    {0, 0600}, {0, 0644}, {077, 0644}, {077, 0660}, {022, 0664}, {0777, 0600},
};

TEST_F(FileTest, WriteFileAtomicSetsExactModeAndReplaces) {
  for (const ModeCase& c : kModeCases) {
    UmaskGuard guard(c.umask);
    const std::string target = path("state.json");
    ASSERT_TRUE(WriteFileAtomic(target, "first", 0640).has_value());
    auto ok = WriteFileAtomic(target, std::string(100000, 'x') + "second", c.mode);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(modeOf(target), c.mode) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(slurp(target), std::string(100000, 'x') + "second");
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});  // no temporary left
  }
  // A bare name lands in the working directory.
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  EXPECT_TRUE(WriteFileAtomic("bare.txt", "b", 0600).has_value());
  fs::current_path(old);
  EXPECT_EQ(slurp(path("bare.txt")), "b");
}

// The writer that leaves the disk for later replaces the same way; SyncFile
// then flushes the file it names, never one a link points to.
TEST_F(FileTest, UnsyncedAtomicWriteAndSyncFile) {
  const std::string target = path("record.json");
  ASSERT_TRUE(WriteFileAtomicUnsynced(target, "first", 0640).has_value());
  auto ok = WriteFileAtomicUnsynced(target, "second", 0600);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"record.json"});
  EXPECT_TRUE(SyncFile(target).has_value());
  auto missing = SyncFile(path("gone.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path("gone.json") + ": no such file or directory");
  fs::create_symlink(target, path("link"));
  EXPECT_FALSE(SyncFile(path("link")).has_value());
}

TEST_F(FileTest, FailedAtomicWriteKeepsOldContent) {
  const std::string target = path("keep.txt");
  ASSERT_TRUE(WriteFileAtomic(target, "old content", 0600).has_value());
  {
    FileSizeLimit limit(16);
    auto failed = WriteFileAtomic(target, std::string(4096, 'n'), 0644);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "write " + target + ": file too large");
    EXPECT_EQ(ErrnoOf(failed.error()), EFBIG);
  }
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});

  // Over a directory: the rename fails and nothing is left behind.
  ASSERT_TRUE(MkdirAll(path("sub/inner"), 0700).has_value());
  auto overDir = WriteFileAtomic(path("sub"), "x", 0600);
  ASSERT_FALSE(overDir.has_value());
  EXPECT_TRUE(overDir.error().message().starts_with("rename ")) << overDir.error().message();
  EXPECT_TRUE(overDir.error().message().ends_with(path("sub") + ": is a directory"))
      << overDir.error().message();
  EXPECT_EQ(entries(), (std::vector<std::string>{"keep.txt", "sub"}));

  auto missing = WriteFileAtomic(path("nope/x.txt"), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + path("nope/x.txt") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(FileTest, CreateExclusiveRefusesExistingFiles) {
  UmaskGuard guard(077);
  const std::string target = path("lock");
  ASSERT_TRUE(CreateExclusive(target, "mine", 0644).has_value());
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(slurp(target), "mine");

  auto again = CreateExclusive(target, "theirs", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "open " + target + ": file exists");
  EXPECT_TRUE(IsExist(again.error()));
  const PathError* detail = again.error().As<PathError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->op, "open");
  EXPECT_EQ(detail->path, target);
  EXPECT_EQ(slurp(target), "mine");

  // A write that fails part-way leaves no half file.
  FileSizeLimit limit(4);
  auto cut = CreateExclusive(path("big"), "0123456789", 0600);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "write " + path("big") + ": file too large");
  EXPECT_FALSE(Exists(path("big")).value());
}

TEST_F(FileTest, AppendLineAddsOneNewlineAndKeepsExistingMode) {
  const std::string log = path("t.jsonl");
  {
    UmaskGuard guard(077);
    ASSERT_TRUE(AppendLine(log, "{\"a\":1}", 0660).has_value());
  }
  EXPECT_EQ(modeOf(log), 0660u);
  ASSERT_TRUE(AppendLine(log, "{\"b\":2}\n", 0600).has_value());
  ASSERT_TRUE(AppendLine(log, "", 0600).has_value());
  EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"b\":2}\n\n");
  EXPECT_EQ(modeOf(log), 0660u);  // an existing file keeps its mode

  auto missing = AppendLine(path("no/dir.jsonl"), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + path("no/dir.jsonl") + ": no such file or directory");
}

TEST_F(FileTest, ConcurrentAppendersWriteWholeLines) {
  const std::string log = path("shared.jsonl");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Long lines (beyond a pipe's atomic size) make torn writes visible.
        std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" +
                           std::string(6000 + 97 * t, static_cast<char>('a' + t));
        ASSERT_TRUE(AppendLine(log, line, 0600).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, int> seen;
  std::istringstream in(slurp(log));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << line.substr(0, 40);
    int t = std::stoi(line.substr(0, first));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.substr(second + 1), std::string(6000 + 97 * t, static_cast<char>('a' + t)))
        << line.substr(0, 40);
    ++seen[line.substr(0, second)];
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(modeOf(log), 0600u);
}

TEST_F(FileTest, MkdirAllSetsModeOnCreatedDirectoriesOnly) {
  for (const ModeCase& c : kModeCases) {
    UmaskGuard guard(c.umask);
    const std::string base = path("m" + std::to_string(c.umask) + "_" + std::to_string(c.mode));
    ASSERT_TRUE(MkdirAll(base, 0700).has_value());
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
    auto ok = MkdirAll(base + "/a/b/c/", c.mode | 0100);  // the owner must enter them
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
      EXPECT_EQ(modeOf(base + sub), c.mode | 0100) << base + sub;
    }
    EXPECT_EQ(modeOf(base), 0711u);                          // an existing parent is left alone
    EXPECT_TRUE(MkdirAll(base + "/a/b", 0700).has_value());  // already there
    EXPECT_EQ(modeOf(base + "/a/b"), c.mode | 0100);
  }

  ASSERT_TRUE(WriteFileAtomic(path("file"), "x", 0600).has_value());
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {path("file"), "mkdir " + path("file") + ": not a directory"},
           {path("file/sub/deeper"), "mkdir " + path("file") + ": not a directory"},
           {"", "mkdir : no such file or directory"},
       }) {
    auto got = MkdirAll(c.path, 0700);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(FileTest, ReadExistsAndChmod) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  const std::string target = path("blob.bin");
  ASSERT_TRUE(WriteFileAtomic(target, data, 0600).has_value());
  EXPECT_EQ(ReadFile(target).value(), data);
  ASSERT_TRUE(WriteFileAtomic(path("empty"), "", 0600).has_value());
  EXPECT_EQ(ReadFile(path("empty")).value(), "");

  struct ReadCase {
    std::string path;
    std::string message;
  };
  for (const ReadCase& c : std::vector<ReadCase>{
           {path("missing"), "open " + path("missing") + ": no such file or directory"},
           {dir_, "read " + dir_ + ": is a directory"},
           {target + "/x", "open " + target + "/x: not a directory"},
       }) {
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.message);
  }

  struct ExistsCase {
    std::string path;
    bool exists;
  };
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  for (const ExistsCase& c : std::vector<ExistsCase>{{target, true},
                                                     {dir_, true},
                                                     {path("missing"), false},
                                                     {target + "/child", false},
                                                     {path("dangling"), false}}) {
    auto got = Exists(c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.exists) << c.path;
  }

  UmaskGuard guard(0777);
  ASSERT_TRUE(Chmod(target, 0604).has_value());
  EXPECT_EQ(modeOf(target), 0604u);
  auto missing = Chmod(path("missing"), 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "chmod " + path("missing") + ": no such file or directory");
}

// Files that someone else may place: each is judged on the open descriptor,
// and nothing that is not a regular file of bounded size is read.
TEST_F(FileTest, ReadRegularFileRefusesWhatIsNotABoundedRegularFile) {
  const std::string small = path("small");
  ASSERT_TRUE(WriteFileAtomic(small, "twelve bytes", 0600).has_value());
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(::symlink("/dev/zero", path("zero-link").c_str()), 0);
  ASSERT_EQ(::symlink(small.c_str(), path("small-link").c_str()), 0);
  {
    UniqueFd sparse(::open(path("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(sparse.valid());
    ASSERT_EQ(::ftruncate(sparse.get(), off_t{2} << 30), 0);  // 2 GiB of holes
  }

  struct Case {
    std::string path;
    size_t limit;
    ReadFileOptions options;
    std::string message;  // empty: reads "twelve bytes"
    std::optional<FileRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {small, 12, {}, "", std::nullopt},
      {path("small-link"), 12, {}, "", std::nullopt},
      {small, 11, {}, "read " + small + ": file is larger than 11 bytes", FileRefusal::kTooLarge},
      {path("sparse"), 1 << 20, {}, "read " + path("sparse") + ": file is larger than 1048576 bytes",
       FileRefusal::kTooLarge},
      {path("fifo"), 1 << 20, {}, "read " + path("fifo") + ": not a regular file", FileRefusal::kNotRegular},
      {path("zero-link"), 1 << 20, {}, "read " + path("zero-link") + ": not a regular file",
       FileRefusal::kNotRegular},
      {"/dev/zero", 1 << 20, {}, "read /dev/zero: not a regular file", FileRefusal::kNotRegular},
      {dir_, 1 << 20, {}, "read " + dir_ + ": not a regular file", FileRefusal::kNotRegular},
      {path("small-link"), 12, {.noFollow = true},
       "open " + path("small-link") + ": too many levels of symbolic links", std::nullopt},
      {path("missing"), 12, {}, "open " + path("missing") + ": no such file or directory", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, c.limit, c.options);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, "twelve bytes");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(RefusalOf(Error::Wrap("config: ", got.error())), c.refusal) << c.path;
  }
  EXPECT_TRUE(IsNotExist(ReadRegularFile(path("missing"), 1).error()));
}

TEST(DescriptorTest, WriteAllAndReadAllMoveEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // Far more than a pipe holds: the writer waits for room, the reader for data.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 253);
  std::jthread writer([&] {
    EXPECT_TRUE(WriteAll(w.get(), data).has_value());
    w.reset();
  });
  auto got = ReadAll(r.get(), data.size());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got == data);

  // One byte past the limit is refused without reading to the end.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  r.reset(fds[0]);
  w.reset(fds[1]);
  ASSERT_TRUE(WriteAll(w.get(), "0123456789").has_value());
  auto over = ReadAll(r.get(), 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "read: more than 9 bytes");
}

// A regular file is read in one piece of its size; the limit still holds,
// and a descriptor past the start reads only the rest.
TEST_F(FileTest, ReadAllOfARegularFileKeepsItsLimit) {
  const std::string big(200000, 'q');
  ASSERT_TRUE(WriteFileAtomic(path("big"), big + "tail", 0600).has_value());
  struct Case {
    off_t skip;
    size_t limit;
    std::optional<size_t> size;  // nullopt: refused as too long
  } cases[] = {{0, big.size() + 4, big.size() + 4}, {0, big.size() + 3, std::nullopt}, {0, 5, std::nullopt},
               {static_cast<off_t>(big.size()), 4, 4u}, {static_cast<off_t>(big.size() + 4), 0, 0u}};
  for (const Case& c : cases) {
    UniqueFd fd(::open(path("big").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::lseek(fd.get(), c.skip, SEEK_SET), c.skip);
    auto got = ReadAll(fd.get(), c.limit);
    if (!c.size) {
      ASSERT_FALSE(got.has_value()) << c.limit;
      EXPECT_EQ(got.error().message(), "read: more than " + std::to_string(c.limit) + " bytes");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), *c.size);
    EXPECT_TRUE(got->ends_with(*c.size > 0 ? "tail" : ""));
  }
}

TEST(DescriptorTest, WriteAllReportsTheErrnoAndStopsWithItsContext) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // Nobody reads: once the pipe is full, a non-blocking write waits for room
  // only while its context lives.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto blocked = WriteAll(ctx, w.get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(Canceled()));

  r.reset();  // a closed reader: EPIPE, with SIGPIPE ignored as the server does
  sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
  auto broken = WriteAll(w.get(), "x");
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "write: broken pipe");
  EXPECT_EQ(ErrnoOf(broken.error()), EPIPE);
}

TEST(FileErrnoTextTest, UsesTheReferenceWording) {
  struct Case {
    int errnum;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {ENOENT, "no such file or directory"},
           {EACCES, "permission denied"},
           {EEXIST, "file exists"},
           {ENOTDIR, "not a directory"},
           {EISDIR, "is a directory"},
           {ENOTEMPTY, "directory not empty"},
           {EPERM, "operation not permitted"},
           {EINVAL, "invalid argument"},
           {ENOSPC, "no space left on device"},
           {ELOOP, "too many levels of symbolic links"},
           {ENAMETOOLONG, "file name too long"},
           {EXDEV, "invalid cross-device link"},
           {EBADF, "bad file descriptor"},
           {EAGAIN, "resource temporarily unavailable"},
           {EINTR, "interrupted system call"},
           {EPIPE, "broken pipe"},
           {EIO, "input/output error"},
           {EMFILE, "too many open files"},
           {ETXTBSY, "text file busy"},
           {ECONNREFUSED, "connection refused"},
           {9999, "errno 9999"},
       }) {
    EXPECT_EQ(ErrnoText(c.errnum), c.text) << c.errnum;
  }
  Error wrapped = Error::Wrap("session: ", MakePathError("open", "/x", ENOENT));
  EXPECT_EQ(wrapped.message(), "session: open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

}  // namespace
}  // namespace quarn::platform
