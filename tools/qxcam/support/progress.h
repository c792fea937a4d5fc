// The progress line of long commands on stderr: "qxcam record: 12.00 s, 28 frames (2.3/s), 0
// dropped". On a terminal the line is redrawn in place four times a second of the command's clock;
// otherwise a full line is printed once a second.
#pragma once

#include <cstdint>
#include <string>

namespace qxtool {

class ProgressLine {
 public:
  // label: "qxcam record"; lossWord: what the third figure counts ("dropped", "damaged").
  ProgressLine(std::string label, std::string lossWord);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // seconds: the work's clock (bus time, or wall time since the start).
  void Update(double seconds, uint64_t frames, uint64_t losses);
  // Prints the last state and ends a line drawn in place.
  void Finish(double seconds, uint64_t frames, uint64_t losses);

  // The line's text (for tests).
  std::string Text(double seconds, uint64_t frames, uint64_t losses) const;

 private:
  void Print(double seconds, uint64_t frames, uint64_t losses);

  std::string label_, lossWord_;
  bool tty_ = false, drawn_ = false;
  double last_ = -1;
};

// Ends a progress line drawn in place, if any (before a message is printed).
void EndProgressLine();

}  // namespace qxtool
