/*
 * Open picks one of two routes: a stream, where fd_ is the destination itself, or a new temporary
 * file in the target's folder. Write serves both through fd_, and Commit, CommitWithoutReplacing
 * or Abandon then ends the output, with stream_ and temp_ telling which route was taken. temp_ is
 * non-empty for as long as a temporary file still has to be renamed or removed, and slot_ holds
 * its registration for the same time. Failures pass through Fail, which leaves the message and
 * exit code for the caller.
 */
#include "support/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/exit_codes.h"
#include "support/interrupt.h"

namespace qxtool {

std::string OutputName(const std::string& path) {
  return path == "-" ? "standard output" : path;
}

std::string InputName(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

std::string DirectoryOf(const std::string& path) {
  // "clips/a.avi" gives "clips". "/a.avi" has its slash at 0, where the substring would be empty,
  // so the root is returned by name.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (a == "-" || b == "-" || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

OutputFile::~OutputFile() {
  Abandon();
}

bool OutputFile::Fail(int code, std::string message) {
  errorCode_ = code;
  error_ = std::move(message);
  return false;
}

bool OutputFile::Open(const std::string& path, bool needsSeek) {
  // An object may be opened again: an earlier output that was not committed is dropped here,
  // before its descriptor and temporary name are overwritten.
  Abandon();
  path_ = target_ = path;
  error_.clear();
  errorCode_ = 0;
  stream_ = false;
  if (path.empty()) return Fail(kExitUsage, "the output name is empty");
  if (path == "-") {
    if (needsSeek)
      return Fail(kExitUsage,
                  "this output needs a seekable file; it cannot go to standard output or a pipe");
    fd_ = STDOUT_FILENO;
    stream_ = true;
    // Standard output belongs to the process, so neither Commit nor Abandon may close it.
    ownsFd_ = false;
    return true;
  }
  struct stat st {};
  // lstat sees a link itself rather than what it points to. ENOENT is the one failure that means a
  // new name; others, such as a folder that may not be searched, end here.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT)
    return Fail(kExitIo, "cannot write " + path + ": " + std::strerror(errno));
  if (exists && S_ISLNK(st.st_mode)) {
    // A rename onto the link would replace the link, so target_ becomes the resolved path. st is
    // filled again so that the checks below judge the file and not the link.
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr || ::stat(real, &st) != 0)
      return Fail(kExitUsage, path + " is a symbolic link to nothing (" + std::strerror(errno) +
                                  "); not written");
    target_ = real;
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Fail(kExitUsage, path + " is a directory");
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      if (needsSeek)
        return Fail(kExitUsage, path + " is a " + (S_ISFIFO(st.st_mode) ? "FIFO" : "device") +
                                    "; this output needs a seekable regular file");
      // No O_CREAT or O_TRUNC, as the node already exists. O_NOCTTY keeps a terminal device from
      // becoming the process's controlling terminal.
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) return Fail(kExitIo, "cannot open " + path + ": " + std::strerror(errno));
      stream_ = true;
      ownsFd_ = true;
      return true;
    }
    if (!S_ISREG(st.st_mode))
      return Fail(kExitUsage,
                  path + " is not a regular file, a FIFO or a character device; not replaced");
    // Found now rather than after the work: a file the user may not write, and one a sticky
    // folder keeps from being replaced by anyone but its owner (or the folder's).
    if (::access(target_.c_str(), W_OK) != 0)
      return Fail(kExitIo, "cannot write " + path + ": " + std::strerror(errno));
    const std::string dir = DirectoryOf(target_);
    struct stat ds {};
    const uid_t me = ::geteuid();
    if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) != 0 && me != 0 &&
        st.st_uid != me && ds.st_uid != me)
      return Fail(kExitIo, "cannot replace " + path + ": it belongs to another user and " + dir +
                               " is a sticky folder (only the file's owner may replace it)");
  }
  // A replacement: a new file beside the target, with the target's permissions (a new name gets
  // the usual 0666 less the umask).
  static thread_local std::mt19937 random{std::random_device{}()};
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target_ + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    name += ".tmp";
    // O_EXCL refuses a name that exists, even as a link, so no other file is written over. That
    // collision alone draws another name; any other error ends the search.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      break;
    }
    if (errno != EEXIST)
      return Fail(kExitIo, "cannot create " + path + ": " + std::strerror(errno));
  }
  if (fd_ < 0) return Fail(kExitIo, "cannot create a temporary file beside " + path);
  // Mode 0 tells Commit to leave the permissions that open gave a new name. 07777 carries the
  // set-id and sticky bits along with the permission bits.
  mode_ = exists ? unsigned(st.st_mode & 07777) : 0;
  replacing_ = exists;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  ownsFd_ = true;
  slot_ = RegisterTempFile(temp_.c_str());
  return true;
}

bool OutputFile::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return Fail(kExitIo, "cannot write " + OutputName(path_) + ": not open");
  size_t done = 0;
  // write may take only part of the data: if 4 of 10 bytes go, the next pass offers the other 6.
  // An interrupted call is repeated. A return of 0 sets no errno, so it is reported as a full
  // disk.
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Fail(kExitIo, "cannot write " + OutputName(path_) + ": " +
                               std::strerror(n < 0 ? errno : ENOSPC));
    done += size_t(n);
  }
  return true;
}

void OutputFile::CloseDescriptor() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
}

bool OutputFile::Commit() {
  if (stream_) {
    // The result of close counts, because a delayed write error may show up only there.
    const bool ok = !ownsFd_ || fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    stream_ = false;
    if (!ok)
      return Fail(kExitIo, "cannot write " + OutputName(path_) + ": " + std::strerror(errno));
    return true;
  }
  if (temp_.empty()) return Fail(kExitIo, "cannot write " + path_ + ": not open");
  bool ok = true;
  int err = 0;
  // After CloseDescriptor the file is opened again by name, since the owner, mode and fsync steps
  // need a descriptor. Without O_TRUNC the other writer's bytes stay.
  if (fd_ < 0) fd_ = ::open(temp_.c_str(), O_WRONLY | O_CLOEXEC);
  // The replacement keeps the old file's owner where the user may give it (root may; others
  // may keep a group they belong to); the mode is set after, as a change of owner clears
  // set-id bits.
  if (fd_ >= 0 && replacing_ && ::fchown(fd_, uid_, gid_) != 0 &&
      ::fchown(fd_, uid_t(-1), gid_) != 0) {
    // the replacement is the user's own
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file. errno is saved at once, as the close and unlink that follow may change it.
  if (fd_ < 0 || (mode_ != 0 && ::fchmod(fd_, mode_) != 0) || ::fsync(fd_) != 0) {
    ok = false;
    err = errno;
  }
  if (fd_ >= 0 && ::close(fd_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd_ = -1;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    // The work is done and on disk: keep it under the temporary name rather than lose it.
    const std::string kept = temp_;
    // Forgetting the temporary file here keeps a later Abandon, or the destructor, from deleting
    // the finished output.
    UnregisterTempFile(slot_);
    slot_ = -1;
    temp_.clear();
    return Fail(kExitIo, "cannot replace " + path_ + ": " + std::strerror(errno) +
                             "; the finished output is kept as " + kept);
  }
  if (!ok) {
    Abandon();
    return Fail(kExitIo, "cannot write " + path_ + ": " + std::strerror(err));
  }
  UnregisterTempFile(slot_);
  slot_ = -1;
  temp_.clear();
  return true;
}

bool OutputFile::CommitWithoutReplacing(std::string* kept) {
  kept->clear();
  if (stream_ || !replacing_) return Commit();
  if (temp_.empty()) return Fail(kExitIo, "cannot write " + path_ + ": not open");
  const std::string target = target_;
  bool placed = false;
  // The names tried are NAME.partial, NAME.partial-1 and so on up to -999. lstat makes a dangling
  // link count as taken. mode_ stays set, so the partial file gets the old file's permissions,
  // while clearing replacing_ skips the change of owner.
  for (int n = 0; n < 1000 && !placed; ++n) {
    const std::string name = target + ".partial" + (n ? "-" + std::to_string(n) : "");
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) continue;
    // The name stays the target of Commit(): it is new, so nothing is replaced.
    target_ = name;
    replacing_ = false;
    placed = Commit();
    if (placed) *kept = name;
  }
  target_ = target;
  return placed || Fail(kExitIo, "cannot keep the partial output of " + path_ + ": " + error_);
}

// After a successful Commit there is no descriptor or temporary name left, so this does nothing.
// It leaves error_ and errorCode_ alone, so a failure can still be read afterwards.
void OutputFile::Abandon() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    UnregisterTempFile(slot_);
    slot_ = -1;
    temp_.clear();
  }
  stream_ = false;
}

}  // namespace qxtool
