// Ctrl-C and SIGTERM for the qxcam commands. main() installs the handlers once. By default a
// signal removes the temporary files still registered (outputs being written) and ends the
// program at once with exit code 130. A command that can stop cleanly holds a CleanStop while it
// works: the first signal then only asks it to stop (StopRequested()) at its next frame boundary,
// so that it finishes its file and prints its summary; a second signal aborts as above.
#pragma once

namespace qxtool {

void InstallInterruptHandlers();

class CleanStop {
 public:
  CleanStop();
  ~CleanStop();
  CleanStop(const CleanStop&) = delete;
  CleanStop& operator=(const CleanStop&) = delete;
};

// True once a signal asked the command to stop.
bool StopRequested();
// Forgets a stop request (for a new command in the same process, and for tests).
void ClearStopRequest();
// Asks for a stop as a signal does (for tests and for commands that stop on their own terms).
void RequestStop();

// A temporary file that an abort removes. path must stay valid until UnregisterTempFile. Returns
// a slot (-1 when all slots are taken: the file is then not removed by an abort).
int RegisterTempFile(const char* path);
void UnregisterTempFile(int slot);

}  // namespace qxtool
