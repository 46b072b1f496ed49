// Test hooks of the system recorders (plat/sysrec.h). For tests only; the
// scope object empties every recorder at its end.
#pragma once
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::testing {

struct ServiceCall {
  std::string call;  // "OpenSCManagerA", "OpenServiceA", "CreateServiceA", ...
  std::string name;  // the service, "" for manager calls
  DWORD access = 0;
  DWORD result = 0;  // 0 or the error the call gave
};

// A USB device of the device table. Each device hangs on a port of a hub;
// a disk (a child node of the device) can carry a drive letter, and then a
// volume (a child node of the disk) offers the volume interface. A HID
// device has a HID child node offering the HID interface.
struct PreloadedUsbDevice {
  std::string instanceId;  // "USB\VID_0781&PID_5567\4C53..."
  std::string driverKey;   // "{36fc9e60-...}\0012"
  WORD usbVersion = 0x200;
  WORD vendor = 0;
  WORD product = 0;
  WORD release = 0;
  std::string hubInstanceId;  // "USB\ROOT_HUB20\4&1234"
  DWORD port = 1;             // from 1
  DWORD hubPorts = 4;
  char driveLetter = 0;       // 0: no disk
  DWORD diskNumber = 0;
  bool hid = false;
};
// A fixed disk that hangs on no USB device (its parent is a controller),
// with a volume on its letter.
struct PreloadedFixedDisk {
  char driveLetter = 'C';
  DWORD diskNumber = 0;
};

class ScopedSystemRecorders {
 public:
  ScopedSystemRecorders();
  ~ScopedSystemRecorders();
  ScopedSystemRecorders(const ScopedSystemRecorders&) = delete;
  ScopedSystemRecorders& operator=(const ScopedSystemRecorders&) = delete;

  // Services.
  void PreloadService(const std::string& name, bool running);
  void AcceptServiceCreation(bool accept);
  std::vector<ServiceCall> ServiceCalls() const;
  // The state of a recorded service: SERVICE_RUNNING, SERVICE_STOPPED, or 0
  // when the database has none of that name.
  DWORD ServiceState(const std::string& name) const;
  // Handles the recorder holds open (leak checks).
  std::size_t OpenServiceHandles() const;

  // Firewall: reachable from now on, with its current state.
  void EnableFirewallRecorder(bool firewallOn);
  bool FirewallOn() const;
  std::vector<std::string> AuthorizedPrograms() const;
  // The globally open ports as "port/protocol name".
  std::vector<std::string> OpenPorts() const;

  // Devices. Interface lists read the machine's own devices (the tree under
  // $QORHS_SYSFS_ROOT, else /sys) only once this is turned on; the table
  // holds the preloaded devices alone otherwise.
  void ScanMachineDevices(bool scan);
  void PreloadDevice(const PreloadedUsbDevice& device);
  void PreloadFixedDisk(const PreloadedFixedDisk& disk);
  // Device lists and device handles still open (leak checks).
  std::size_t OpenDeviceObjects() const;
};

}  // namespace plat::testing
