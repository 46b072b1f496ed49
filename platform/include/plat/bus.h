// The desktop bus: other processes of this user reach this process's
// top-level windows for what callers do across processes: FindWindowA by
// class and title, PostMessageA / SendNotifyMessageA of registered messages
// with integer parameters, and HWND_BROADCAST posts.
//
// Each serving process has one datagram socket, $XDG_RUNTIME_DIR/qorhs/desk/
// <pid> (a 0700 folder), read by a bus thread that only looks windows up and
// posts. Both ends check that the peer runs as the same user. A window of
// another process appears here as a proxy HWND (high bit set): IsWindow asks
// its process, GetWindowThreadProcessId gives the foreign ids, only
// registered messages (0xC000 and up) may be posted or notified to it, by
// name, and a synchronous send to it fails with ERROR_ACCESS_DENIED.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::bus {

// Lets the registered message of that name arrive from other processes.
// Only names accepted here cross (most registered messages of a process carry
// pointers that mean nothing elsewhere); the others are refused with
// ERROR_ACCESS_DENIED. Registers the name; its id.
UINT AcceptMessage(const char* name);

// Starts serving this process's windows (idempotent); false when the socket
// cannot be made.
bool Start();
// Stops serving and removes the socket.
void Stop();
bool Serving();

// Wire format (little-endian): op byte, 32-bit serial, then
//   FIND:   16-bit class length (0xFFFF: any), class, 16-bit title length, title
//   POST, NOTIFY: 32-bit handle (0xFFFF: every top-level window), 64-bit
//           wParam, 64-bit lParam, 16-bit name length, message name
//   ALIVE:  32-bit handle
// Replies: op | 0x80, the serial, then FIND: 32-bit count, count x (handle,
// thread id); POST, NOTIFY: 32-bit error (0 done); ALIVE: 32-bit 0 or 1.
enum Op : uint8_t { kFind = 1, kPost = 2, kNotify = 3, kAlive = 4 };
inline constexpr size_t kMaxName = 255;
inline constexpr size_t kMaxDatagram = 1024;
inline constexpr uint32_t kMaxFound = 64;

struct Request {
  Op op = kFind;
  uint32_t serial = 0;
  bool anyClass = true, anyTitle = true;
  std::string className, title, messageName;
  uint32_t handle = 0;
  uint64_t wParam = 0, lParam = 0;
};
struct Found {
  uint32_t handle = 0;
  uint32_t tid = 0;
};

// Parses a request from another process; false for anything malformed
// (names over kMaxName or with control bytes, trailing bytes, unknown ops).
bool ParseRequest(const uint8_t* data, size_t size, Request* out);
std::string EncodeRequest(const Request& r);
// Acts on a request datagram as the bus thread does and gives the reply
// (empty when the request is malformed: no reply is sent).
std::string ServeRequest(const uint8_t* data, size_t size);
// Parses a reply to the request (op, serial): FIND fills found, the others
// give value. False when it is not that reply or is malformed.
bool ParseReply(const uint8_t* data, size_t size, Op op, uint32_t serial, std::vector<Found>* found,
                uint32_t* value);

}  // namespace plat::bus
