// The machine's device interfaces as the kernel's device tree shows them
// (sysfs under $QORHS_SYSFS_ROOT, else /sys): the devices of a device
// interface class with their ancestors, in the shape the device table of
// the SetupAPI stand-in keeps.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::sysfs {

// The root of the kernel's device tree.
std::string Root();
// The first line of an attribute file, blanks trimmed ("" when none).
std::string Attribute(const std::string& path);
// A hexadecimal attribute of at most four digits; false when it is not one.
bool Hex(const std::string& path, WORD* out);
// A USB device's folder (it has idVendor and busnum).
bool IsUsbDevice(const std::string& dir);

// A device above an interface: a USB device (with its descriptor values and
// its port on the next USB device up, its hub) or another bus device.
struct Ancestor {
  std::string instanceId;  // "USB\VID_0781&PID_5567\1-2", "PCI\0000:00:1f.2"
  bool usb = false;
  WORD usbVersion = 0, vendor = 0, product = 0, release = 0;
  DWORD port = 0;      // on its hub (USB devices under another USB device)
  DWORD hubPorts = 0;  // its own ports (hubs)
  std::string driverKey;
};

// The USB device in a folder: its descriptor values, its instance id and
// its port on the hub folder above it. False when the folder is no USB
// device under a hub.
bool ReadUsbDevice(const std::string& dir, Ancestor* out);

struct Interface {
  std::string instanceId;  // "DISK\sda", "SERIAL\ttyS0"
  std::string hardwareId;  // the kernel's module alias, else the instance id
  std::string objectName;  // the device node ("/dev/sda"), "" without one
  std::string setupClass;  // the setup class GUID text
  DWORD capabilities = 0;  // CM_DEVCAP_REMOVABLE for removable media
  // Storage devices: the device type and number, and the partition (0 for a
  // whole disk); type 0 for the others.
  DWORD deviceType = 0, deviceNumber = 0, partition = 0;
  // HID devices: the vendor, product and version of the HID bus.
  bool hid = false;
  WORD vendor = 0, product = 0, version = 0;
  std::vector<Ancestor> ancestors;  // the parent first
};

// The device path of an interface: "\\?\" and the instance id folded to
// lower case with '#' for '\', then '#' and the class GUID in braces.
std::string InterfacePath(const std::string& instanceId, const GUID& iface);

// A device the kernel announces: its subsystem, device type, kernel name,
// path under the tree and, for USB devices, the PRODUCT value
// ("vendor/product/release" in hex).
struct Event {
  std::string subsystem, devtype, name, devpath, product;
};
// The interface class and instance id that an announced device stands for,
// named as the lists name it (network adapters and USB devices besides the
// listed classes); false for a device no interface class stands for.
bool EventInterface(const Event& event, GUID* iface, std::string* instanceId);

// The present interfaces of a device interface class, in name order. Empty
// for classes the kernel has no counterpart of (write-once disks, CD
// changers, volumes: those come from the drive letters).
std::vector<Interface> ClassInterfaces(const GUID& iface);

// The instance id that the disk list gives the whole disk of a block device
// folder (".../block/sdb" or its partition ".../block/sdb/sdb1"); "" when
// the folder is no block device.
std::string DiskInstanceId(const std::string& blockDir);

}  // namespace plat::sysfs
