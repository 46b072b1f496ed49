// A resource update this code began: dropped when the guard goes, unless it
// was handed on (also when an exhausted heap throws half way), so that no
// update and none of its copies outlive a failure.
#pragma once
#include <plat/resource.h>

struct OwnUpdate {
  HANDLE handle = nullptr;
  OwnUpdate() = default;
  explicit OwnUpdate(HANDLE h) : handle(h) {}
  OwnUpdate(const OwnUpdate&) = delete;
  OwnUpdate& operator=(const OwnUpdate&) = delete;
  ~OwnUpdate() {
    if (handle) EndUpdateResourceA(handle, TRUE);
  }
  HANDLE Release() {
    HANDLE h = handle;
    handle = nullptr;
    return h;
  }
};
