// Devices that come and go, told from the kernel's device events (see
// plat/desktop.h): libudev's monitor of the kernel's announcements, each
// added or removed device of an interface class sent as WM_DEVICECHANGE with
// a device-interface record to the windows registered for that class.
#include <plat/desktop.h>
#include <plat/user.h>

#include <libudev.h>
#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/sysfs_devices.h"
#include "platform/user/user_internal.h"

namespace plat::desktop {
namespace {

using DeviceWatch = plat::user::detail::WatcherThread;

DeviceWatch& TheDeviceWatch() {
  static DeviceWatch* w = new DeviceWatch;
  return *w;
}

std::string Text(const char* value) { return value != nullptr ? value : ""; }

void TellInterface(WPARAM event, const GUID& iface, const std::string& path) {
  std::vector<char> block(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1, 0);
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(block.data());
  record->dbcc_size = static_cast<DWORD>(block.size());
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_classguid = iface;
  std::memcpy(record->dbcc_name, path.c_str(), path.size() + 1);
  for (HWND w : plat::user::detail::DeviceInterfaceRecipients(iface)) {
    DWORD_PTR ignored = 0;
    if (IsWindow(w))
      SendMessageTimeoutA(w, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record), SMTO_ABORTIFHUNG, 5000,
                          &ignored);
  }
}

void Announce(udev_device* device) {
  const std::string action = Text(udev_device_get_action(device));
  WPARAM event = 0;
  if (action == "add") event = DBT_DEVICEARRIVAL;
  else if (action == "remove") event = DBT_DEVICEREMOVECOMPLETE;
  else return;
  plat::sysfs::Event e;
  e.subsystem = Text(udev_device_get_subsystem(device));
  e.devtype = Text(udev_device_get_devtype(device));
  e.name = Text(udev_device_get_sysname(device));
  e.devpath = Text(udev_device_get_devpath(device));
  e.product = Text(udev_device_get_property_value(device, "PRODUCT"));
  GUID iface{};
  std::string instanceId;
  if (plat::sysfs::EventInterface(e, &iface, &instanceId))
    TellInterface(event, iface, plat::sysfs::InterfacePath(instanceId, iface));
}

void DeviceWatchLoop(std::promise<void> listening) {
  DeviceWatch& w = TheDeviceWatch();
  udev* context = udev_new();
  // The kernel's own announcements: they need no device manager running
  // (containers and test machines often have none).
  udev_monitor* monitor = context != nullptr ? udev_monitor_new_from_netlink(context, "kernel") : nullptr;
  if (monitor == nullptr || udev_monitor_enable_receiving(monitor) < 0) {
    user::detail::Log("device watch: the kernel's device events cannot be read; no device arrivals are told");
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (context != nullptr) udev_unref(context);
    listening.set_value();
    return;
  }
  listening.set_value();
  pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
  while (!w.stop.load()) {
    // A bounded wait, so that stopping never waits long.
    if (poll(&p, 1, 250) <= 0) continue;
    while (!w.stop.load()) {
      udev_device* device = udev_monitor_receive_device(monitor);
      if (device == nullptr) break;
      Announce(device);
      udev_device_unref(device);
    }
  }
  udev_monitor_unref(monitor);
  udev_unref(context);
}

}  // namespace

void StartDeviceWatch() {
  // Devices announced once this returns are told.
  auto listening = std::make_shared<std::promise<void>>();
  std::future<void> ready = listening->get_future();
  if (TheDeviceWatch().Start([listening] { DeviceWatchLoop(std::move(*listening)); })) ready.wait();
}

void StopDeviceWatch() { TheDeviceWatch().Stop(); }

}  // namespace plat::desktop
