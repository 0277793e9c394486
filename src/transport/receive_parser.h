// CReceiveParser: collects the bytes of one frame and hands the complete frame to the receive
// sink as a packet.
//
// Used only on the connection manager's receive thread (and by a connection's owner after the
// connection has left the manager). Invariant: the buffer is null exactly when no frame is under
// way, and then both sizes are 0; while a frame is under way 4 <= receivedSize < totalSize.
#pragma once

#include <cstdint>

namespace qlx {

class IReceiveEvent;

class CReceiveParser {
 public:
  CReceiveParser() = default;
  // Frees a partial frame.
  virtual ~CReceiveParser();
  CReceiveParser(const CReceiveParser&) = delete;
  CReceiveParser& operator=(const CReceiveParser&) = delete;

  // Passed to the sink with every frame.
  virtual void SetConnectionId(uint32_t connectionId);
  // The sink of complete frames; not owned, may be null (frames are then dropped).
  virtual void SetReceiveEvent(IReceiveEvent* receiveEvent);
  // Starts the frame announced by a length field, forgetting any partial one. A length below 5 is
  // only its length field: nothing to assemble, true. false when the memory for the frame could
  // not be obtained (nothing under way then).
  virtual bool BeginFrame(uint32_t totalSize);
  // Where the next bytes of the frame go (stored through `position` when given) and how many are
  // still missing; 0 when no frame is under way.
  virtual uint32_t GetBuffer(uint8_t** position);
  // `count` bytes were placed at the position. When the frame is complete it is handed to the sink
  // and the sink's answer returned; a frame without a sink (or without memory for the packet) is
  // dropped silently with 0. An incomplete frame gives 0.
  virtual uint32_t OnReceived(uint32_t count);

  // Forgets a partial frame (as BeginFrame does); used when a connection starts afresh.
  void Discard();

 private:
  IReceiveEvent* receiveEvent_ = nullptr;
  uint8_t* buffer_ = nullptr;
  uint32_t totalSize_ = 0;
  uint32_t receivedSize_ = 0;
  uint32_t connectionId_ = 0;
};

}  // namespace qlx
