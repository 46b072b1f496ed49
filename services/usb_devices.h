// Which USB device and hub port a drive letter belongs to, over the
// platform's device tree (SetupAPI, the configuration manager and the hub
// queries). Texts longer than their fields are cut.
#pragma once
#include <plat/types.h>

#include <string>

struct UsbDeviceInfo {
  WORD usbVersion;  // bcdUSB
  WORD vendor;
  WORD product;
  WORD release;     // bcdDevice
  char hubPath[1028];
  DWORD port;       // from 1
  char instanceId[1025];
  char driverKey[260];
};

// The instance id of the present USB device whose driver key equals the
// given one exactly; "" when none.
std::string GetUSBDeviceInstanceIdByDriverKey(const char* driverKey);
// Ports of the hub; 0 when it cannot be asked.
DWORD USBGetHubPortCount(const char* hubPath);
// The driver key of the device on the port; "" when none.
std::string USBGetConnectionDriverKeyName(const char* hubPath, DWORD port);
// The 18-byte device descriptor of the device on the port, zero-filled to 20
// bytes; false when it cannot be read.
bool USBGetDescriptorFromConnection(const char* hubPath, DWORD port, BYTE descriptor[20]);
// (device type << 16) + device number; -1 when the device cannot be asked.
LONG GetStorageDeviceNumber(const char* devicePath);
// True when a port of the hub carries the device with the instance id (which
// must begin with "USB\", any case); fills info.
bool FindUSBDeviceOnHub(UsbDeviceInfo* info, const char* instanceId, const char* hubPath);
// 1 when the volume's disk hangs on a USB device: its instance id and its
// hub's device path; else 0. Needs the configuration-manager entry points
// that LoadDynamicAPIs found.
int GetVolumeUSBHubPath(std::string* instanceId, char driveLetter, std::string* hubPath);
// Both of the above; 0 when either fails.
int GetUSBVolumeInfo(UsbDeviceInfo* info, char driveLetter);
