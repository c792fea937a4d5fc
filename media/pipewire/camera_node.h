// The camera as a PipeWire Video/Source node: a native output stream that drives its graph, its
// formats as EnumFormat params, each frame queued to the consumer as the camera completes it,
// and the picture controls PipeWire has names for as node properties.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/camera/camera.h"

namespace qx::media {

struct NodeOptions {
  std::string nodeName = "qxcam-camera";  // node.name (WirePlumber routes only named nodes)
  std::string description = "qxcam camera";
  std::string remote;  // the PipeWire daemon to connect to ("": the default)
};

struct NodeStats {
  uint64_t framesSent = 0;     // queued to the consumer
  uint64_t framesSkipped = 0;  // the camera's frames with no free buffer (no consumer ready)
};

class CameraNode {
 public:
  // Connects to PipeWire and publishes the node for `camera` (which must outlive it).
  static std::unique_ptr<CameraNode> Create(Camera* camera, const NodeOptions& options,
                                            std::string* why);
  virtual ~CameraNode() = default;
  // The node's id in the graph once it is there (0 before).
  virtual uint32_t NodeId() const = 0;
  // Serves frames until `stop` is set, or the camera is gone or fails (false, with the reason).
  virtual bool Run(const std::atomic<bool>& stop, std::string* why) = 0;
  virtual NodeStats Stats() const = 0;
};

}  // namespace qx::media
