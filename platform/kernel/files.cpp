// Files under \SystemRoot\, mapped into the runtime's system-root directory. The name is walked
// one component at a time with openat and O_NOFOLLOW, so neither "..", nor an absolute name, nor
// a symbolic link planted in the directory can lead the write outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "platform/kernel/runtime_impl.h"

using qx::kernel::Fatal;
namespace detail = qx::kernel::detail;

namespace {

// Guards g_files and g_nextHandle. Opens, reads and writes run without it, so slow file work does
// not block other handles.
std::mutex g_filesMu;
// Open handles and the descriptors they own. An entry leaves through ZwClose or CloseAllFiles, and
// each of them also closes the descriptor.
std::map<HANDLE, int> g_files;
// Handles run 4, 8, 12 and so on. A closed number is not given out again, so a stale handle misses
// the table instead of reaching a newer file.
uintptr_t g_nextHandle = 4;

// Folds only A to Z; the bytes of non-ASCII UTF-8 characters pass through unchanged, so names that
// differ in the case of such letters stay different.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The entry of directory `dirfd` whose name equals `name` without regard to case (the name
// itself when there is none).
std::string CaseInsensitiveName(int dirfd, const std::string& name) {
  // Opening "." gives the scan a descriptor of its own: fdopendir takes it over and closedir
  // closes it, while the caller still needs dirfd for its openat.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return name;
  }
  // An exact match ends the scan at once. Otherwise the last entry that matches without case wins:
  // for "Foo" beside "FOO" and "Foo" the result is "Foo", and beside "FOO" alone it is "FOO".
  std::string want = LowerAscii(name), found = name;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) == name) {
      found = name;
      break;
    }
    if (LowerAscii(e->d_name) == want) found = e->d_name;
  }
  ::closedir(d);
  return found;
}

// Creates each missing level in turn: "/a/b" makes "/a/" and then "/a/b/". An existing name counts
// as success even when it is not a directory; the caller's O_DIRECTORY open catches that case.
bool MakeDirs(const std::string& dir) {
  std::string cur = dir[0] == '/' ? "/" : "";
  std::stringstream ss(dir);
  std::string part;
  while (std::getline(ss, part, '/')) {
    // A leading or doubled slash yields an empty piece, which names no level.
    if (part.empty()) continue;
    cur += part + "/";
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

NTSTATUS FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    // openat with O_NOFOLLOW reports a symbolic link as ELOOP, so a link shows up as denied
    // access.
    case ELOOP:
      return STATUS_ACCESS_DENIED;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
      return STATUS_DISK_FULL;
    case ENAMETOOLONG:
      return STATUS_NAME_TOO_LONG;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// The caller's address is passed in because __builtin_return_address(0) taken here would name the
// Zw function, not the code that called it.
void RequirePassive(const char* api, const void* caller) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal(std::string(api) + " above PASSIVE_LEVEL", caller);
  detail::RequireRuntime(api, caller);
}

}  // namespace

// Splits the name, walks to the parent directory, turns access and disposition into open flags,
// and enters the descriptor in g_files as the last step. Once the parameters pass, a failure
// leaves the handle null and puts the returned status in the status block as well.
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                            ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                            ULONG EaLength) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("ZwCreateFile", caller);
  // The status block may itself be null here, so these failures are only returned and not stored
  // in it.
  if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr ||
      ObjectAttributes->ObjectName == nullptr || ObjectAttributes->RootDirectory != nullptr ||
      CreateDisposition > FILE_OVERWRITE_IF || (CreateOptions & FILE_DIRECTORY_FILE))
    return STATUS_INVALID_PARAMETER;
  *FileHandle = nullptr;
  IoStatusBlock->Information = 0;
  std::string name = detail::Utf8(ObjectAttributes->ObjectName);
  // The prefix is compared without case whatever OBJ_CASE_INSENSITIVE says; that flag governs only
  // the components after it. "\SystemRoot\Logs\a.txt" leaves the parts "Logs" and "a.txt".
  const std::string prefix = "\\systemroot\\";
  if (name.size() <= prefix.size() || LowerAscii(name.substr(0, prefix.size())) != prefix)
    return IoStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
  std::vector<std::string> parts;
  {
    std::stringstream ss(name.substr(prefix.size()));
    std::string part;
    while (std::getline(ss, part, '\\')) parts.push_back(part);
  }
  // getline gives no empty last piece for a trailing backslash, so that form is tested on the
  // whole name.
  if (parts.empty() || name.back() == '\\')
    return IoStatusBlock->Status = STATUS_OBJECT_NAME_INVALID;
  // openat would treat '/' inside a part as a separator, and an embedded NUL would cut the name
  // short at c_str(). A doubled backslash shows up here as an empty part.
  for (const std::string& p : parts)
    if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos ||
        p.find('\0') != std::string::npos)
      return IoStatusBlock->Status = STATUS_OBJECT_NAME_INVALID;
  bool caseless = (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;

  std::string root = qx::kernel::ActiveSystemRootDir();
  if (!MakeDirs(root)) return IoStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return IoStatusBlock->Status = FromErrno(errno);
  // Steps through all parts but the last. dirfd is the one directory held open: each step closes
  // the old one and takes over the next.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string comp = caseless ? CaseInsensitiveName(dirfd, parts[i]) : parts[i];
    int next = ::openat(dirfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since fstatat and close below may overwrite errno.
    int err = errno;
    struct stat link {};
    if (next < 0 && ::fstatat(dirfd, comp.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode))
      err = ELOOP;  // a link is never followed
    ::close(dirfd);
    // A missing directory on the way is a path error, while a missing last part is reported as a
    // name error further down.
    if (next < 0)
      return IoStatusBlock->Status = err == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : FromErrno(err);
    dirfd = next;
  }
  std::string leaf = caseless ? CaseInsensitiveName(dirfd, parts.back()) : parts.back();

  bool wantWrite =
      (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  bool wantRead = (DesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  // O_NONBLOCK keeps the open from hanging if the name turns into a FIFO after the check below. It
  // is cleared again once the descriptor proves to be a regular file.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  struct stat st {};
  bool existed = ::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(st.st_mode)) {
    ::close(dirfd);
    return IoStatusBlock->Status =
               S_ISDIR(st.st_mode) ? STATUS_FILE_IS_A_DIRECTORY : STATUS_ACCESS_DENIED;
  }
  // Truncation waits for ftruncate after the open instead of using O_TRUNC, so nothing is emptied
  // before the type check on the descriptor.
  bool truncate = false;
  ULONG_PTR info = FILE_OPENED;
  switch (CreateDisposition) {
    case FILE_SUPERSEDE:
      flags |= O_CREAT;
      truncate = true;
      info = FILE_SUPERSEDED;
      break;
    case FILE_OPEN:
      if (!existed) {
        ::close(dirfd);
        return IoStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
      }
      break;
    case FILE_CREATE:
      // O_EXCL lets the open itself decide whether the file is new, so a file that appears after
      // the fstatat still gives a name collision.
      flags |= O_CREAT | O_EXCL;
      info = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      flags |= O_CREAT;
      info = existed ? FILE_OPENED : FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      if (!existed) {
        ::close(dirfd);
        return IoStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
      }
      truncate = true;
      info = FILE_OVERWRITTEN;
      break;
    case FILE_OVERWRITE_IF:
      flags |= O_CREAT;
      truncate = true;
      info = existed ? FILE_OVERWRITTEN : FILE_CREATED;
      break;
  }
  int fd = ::openat(dirfd, leaf.c_str(), flags, 0600);
  int err = errno;
  ::close(dirfd);
  if (fd < 0) return IoStatusBlock->Status = FromErrno(err);
  // Checks the opened descriptor, because the name may have come to mean something else since the
  // fstatat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return IoStatusBlock->Status = STATUS_ACCESS_DENIED;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (truncate && wantWrite && ::ftruncate(fd, 0) != 0) {
    err = errno;
    ::close(fd);
    return IoStatusBlock->Status = FromErrno(err);
  }
  std::lock_guard lk(g_filesMu);
  HANDLE h = reinterpret_cast<HANDLE>(g_nextHandle);
  g_nextHandle += 4;
  g_files[h] = fd;
  *FileHandle = h;
  IoStatusBlock->Information = info;
  return IoStatusBlock->Status = STATUS_SUCCESS;
}

namespace {
// Returns -1 for a handle that is not in the table, null included.
int HandleFd(HANDLE h) {
  std::lock_guard lk(g_filesMu);
  auto it = g_files.find(h);
  return it == g_files.end() ? -1 : it->second;
}
}  // namespace

// Writes before returning and repeats until all bytes are out. With a ByteOffset it uses pwrite,
// which leaves the file position alone; without one it continues at the descriptor's position.
NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  RequirePassive("ZwWriteFile", __builtin_return_address(0));
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0))
    return STATUS_INVALID_PARAMETER;
  int fd = HandleFd(FileHandle);
  IoStatusBlock->Information = 0;
  if (fd < 0) return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
  const char* p = static_cast<const char*>(Buffer);
  size_t done = 0;
  off_t offset = ByteOffset != nullptr ? static_cast<off_t>(ByteOffset->QuadPart) : 0;
  if (ByteOffset != nullptr && offset < 0) return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
  // A short write goes on where it stopped: if 6 of 10 bytes were written at offset 100, the next
  // call writes 4 at 106. A zero Length succeeds without a call.
  while (done < Length) {
    ssize_t n = ByteOffset != nullptr
                    ? ::pwrite(fd, p + done, Length - done, offset + static_cast<off_t>(done))
                    : ::write(fd, p + done, Length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the error are still reported.
      IoStatusBlock->Information = done;
      return IoStatusBlock->Status = FromErrno(errno);
    }
    done += static_cast<size_t>(n);
  }
  IoStatusBlock->Information = done;
  return IoStatusBlock->Status = STATUS_SUCCESS;
}

// Makes one successful read at most, so fewer bytes than Length may come back with success;
// Information holds the real count.
NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  RequirePassive("ZwReadFile", __builtin_return_address(0));
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0))
    return STATUS_INVALID_PARAMETER;
  int fd = HandleFd(FileHandle);
  IoStatusBlock->Information = 0;
  if (fd < 0) return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
  ssize_t n;
  do {
    n = ByteOffset != nullptr
            ? ::pread(fd, Buffer, Length, static_cast<off_t>(ByteOffset->QuadPart))
            : ::read(fd, Buffer, Length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return IoStatusBlock->Status = FromErrno(errno);
  IoStatusBlock->Information = static_cast<ULONG_PTR>(n);
  // Zero bytes mean end of file only if some were asked for; a zero Length read succeeds.
  if (n == 0 && Length != 0) return IoStatusBlock->Status = STATUS_END_OF_FILE;
  return IoStatusBlock->Status = STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("ZwClose", caller);
  int fd;
  {
    std::lock_guard lk(g_filesMu);
    auto it = g_files.find(Handle);
    if (it == g_files.end()) Fatal("ZwClose on a handle that is not open (closed twice?)", caller);
    fd = it->second;
    // The entry goes before the descriptor is closed, so a second ZwClose finds nothing and is
    // fatal, and no lookup can return a number the system may already have reused.
    g_files.erase(it);
  }
  return ::close(fd) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

namespace qx::kernel {

std::string DefaultSystemRootDir() {
  return detail::StateHome() + "/systemroot";
}
// Uses the running runtime's directory, or the default when none runs.
std::string ActiveSystemRootDir() {
  Runtime::Impl* impl = detail::CurrentImpl();
  return impl != nullptr ? impl->systemRootDir : DefaultSystemRootDir();
}

}  // namespace qx::kernel

namespace qx::kernel::detail {
// Teardown step: closes what is left, adds a line for each handle to text and returns how many
// there were. The handle counter is not set back.
size_t CloseAllFiles(std::string* text) {
  std::lock_guard lk(g_filesMu);
  size_t n = g_files.size();
  for (auto& [h, fd] : g_files) {
    ::close(fd);
    *text += "file handle " + std::to_string(reinterpret_cast<uintptr_t>(h)) + " never closed\n";
  }
  g_files.clear();
  return n;
}
}  // namespace qx::kernel::detail
