// Calls a desktop program makes once at start: common controls, the GDI+
// session and device-notification registrations.
#include <plat/gdiplus.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/user/user_internal.h"

// Checks start-up requests and hands out ids for those that leave state behind. The
// common-controls call validates its argument and records nothing. Device registrations and GDI+
// sessions live in separate tables, each with its own mutex and a counter that starts at 1, so the
// first id differs from a null handle. A device registration is found again by
// DeviceInterfaceRecipients, which the device watch asks for the windows to tell, until its handle
// is unregistered.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  if (init == nullptr || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

namespace {

struct DeviceRegistration {
  HWND window;
  DWORD deviceType;
  GUID interfaceClass;
  bool allClasses;
};

std::mutex g_deviceMutex;
std::map<uintptr_t, DeviceRegistration> g_deviceRegistrations;
uintptr_t g_nextDeviceId = 1;

std::mutex g_gdiplusMutex;
std::set<ULONG_PTR> g_gdiplusSessions;
ULONG_PTR g_nextGdiplusToken = 1;

// Callers that suppress the GDI+ background thread get this pair to call; there is no hook to
// install, so the token is 0.
Gdiplus::Status HookNothing(ULONG_PTR* token) {
  if (token != nullptr) *token = 0;
  return Gdiplus::Ok;
}
void UnhookNothing(ULONG_PTR) {}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, const void* filter, DWORD flags) {
  // DEVICE_NOTIFY_WINDOW_HANDLE is 0, so once the all-classes bit is masked off, a remaining bit,
  // such as the service-handle flag, is refused.
  if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE || filter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND window = static_cast<HWND>(recipient);
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if (header->dbch_size < sizeof(DEV_BROADCAST_HDR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DeviceRegistration record{window, header->dbch_devicetype, GUID{}, false};
  if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    // The record must reach up to dbcc_name; the name itself is not read.
    if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    record.interfaceClass = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
    record.allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  } else if (header->dbch_devicetype != DBT_DEVTYP_HANDLE || (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_deviceMutex);
  uintptr_t id = g_nextDeviceId++;
  g_deviceRegistrations.emplace(id, record);
  return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  std::lock_guard<std::mutex> lock(g_deviceMutex);
  if (g_deviceRegistrations.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace plat::user::detail {

// Returns a copy, so the lock is free while the caller sends messages. A window may be gone by
// then, so the caller must check it.
std::vector<HWND> DeviceInterfaceRecipients(const GUID& iface) {
  std::vector<HWND> out;
  std::lock_guard<std::mutex> lock(g_deviceMutex);
  for (const auto& [id, r] : g_deviceRegistrations) {
    if (r.deviceType != DBT_DEVTYP_DEVICEINTERFACE || !(r.allClasses || r.interfaceClass == iface)) continue;
    // A window registered twice for one class is listed once and so told once.
    if (std::find(out.begin(), out.end(), r.window) == out.end()) out.push_back(r.window);
  }
  return out;
}

}  // namespace plat::user::detail

namespace Gdiplus {

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (token == nullptr || input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  if (input->SuppressBackgroundThread) {
    if (output == nullptr) return InvalidParameter;
    output->NotificationHook = HookNothing;
    output->NotificationUnhook = UnhookNothing;
  }
  std::lock_guard<std::mutex> lock(g_gdiplusMutex);
  *token = g_nextGdiplusToken++;
  // The token stays in the set until GdiplusShutdown; an unknown token there erases nothing.
  g_gdiplusSessions.insert(*token);
  return Ok;
}

void GdiplusShutdown(ULONG_PTR token) {
  std::lock_guard<std::mutex> lock(g_gdiplusMutex);
  g_gdiplusSessions.erase(token);
}

}  // namespace Gdiplus
