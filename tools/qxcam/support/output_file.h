// Safe output of the qxcam commands. A regular file, or a name that does not exist yet, is
// written to a temporary file beside it (NAME.XXXXXX.tmp) that replaces it only when the command
// commits, so a failed or aborted command leaves what was there before. Standard output ("-"), a
// FIFO and a character device are written straight through. A symbolic link is followed to its
// target (the link stays); a link to nothing, a directory, a socket or a block device is refused.
// Nothing that is not a regular file is ever replaced. A file is replaced only when the user may
// write it (and, in a sticky folder, owns it or the folder): that is checked at Open, before any
// work. A replacement keeps the old file's mode, and its owner where the user may set it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qxtool {

class OutputFile {
 public:
  OutputFile() = default;
  // Abandons an output that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens path ("-": standard output). needsSeek: the writer seeks (an AVI file), so only a
  // regular file or a new name will do. False with Error() and ErrorCode().
  bool Open(const std::string& path, bool needsSeek = false);
  // Writes all of data. False with Error() (exit code kExitIo).
  bool Write(std::span<const uint8_t> data);
  // Makes the output final: flushes and renames the temporary file over the target. False with
  // Error(); the temporary file is gone, except when only the rename failed: then the finished
  // output stays under its temporary name, which Error() gives.
  bool Commit();
  // Removes the temporary file of a replacement; a stream keeps what it was given.
  void Abandon();
  // For a command that failed part-way but holds work worth keeping (a capture the camera cut
  // short): a stream keeps what it was given and a new name gets it (as Commit), while a file
  // that existed stays as it was and the work goes to a new name beside it, NAME.partial (or
  // NAME.partial-N), which *kept names. False with Error() when even that failed.
  bool CommitWithoutReplacing(std::string* kept);

  bool IsOpen() const { return fd_ >= 0 || !temp_.empty(); }
  bool IsStream() const { return stream_; }
  // The name given to Open ("-" for standard output).
  const std::string& Path() const { return path_; }
  // Where the bytes go now: the temporary file of a replacement, else the target itself.
  const std::string& WritePath() const { return stream_ ? target_ : temp_; }
  int Fd() const { return fd_; }
  // Closes the descriptor but keeps the temporary file for a writer that opens it by name (the
  // AVI writer); Commit() then only renames.
  void CloseDescriptor();

  const std::string& Error() const { return error_; }
  int ErrorCode() const { return errorCode_; }

 private:
  bool Fail(int code, std::string message);

  std::string path_, target_, temp_, error_;
  int fd_ = -1;
  bool stream_ = false, ownsFd_ = false;
  unsigned mode_ = 0;
  bool replacing_ = false;
  unsigned uid_ = 0, gid_ = 0;
  int slot_ = -1;
  int errorCode_ = 0;
};

// How a name reads in messages: "standard output"/"standard input" for "-", else the name.
std::string OutputName(const std::string& path);
std::string InputName(const std::string& path);
// The folder of a path ("." for a bare name).
std::string DirectoryOf(const std::string& path);
// True when both name the same file (device and inode, links followed); false for "-" or a name
// that does not exist.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qxtool
