// USB device lookup (see usb_devices.h).
#include "services/usb_devices.h"

#include "core/text.h"
#include "core/sysprobe.h"

#include <plat/errors.h>
#include <plat/sysrec.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Works on its own copy and folds ASCII letters only. Instance ids may differ in case between
// sources, so they are compared in this form.
std::string Fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An opened device path, closed at the end of the scope.
class Device {
 public:
  // A failed open is kept as it is: ok() is then false and Control fails without asking the
  // platform, so a caller may go straight to Control.
  explicit Device(const char* path) : h_(plat::devices::OpenDevice(path)) {}
  ~Device() {
    if (ok()) plat::devices::CloseDevice(h_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    return ok() && plat::devices::Control(h_, code, in, inSize, out, outSize, returned) != FALSE;
  }

 private:
  HANDLE h_;
};

// Owns a SetupAPI device set and destroys it at the end of the scope. get() turns the invalid
// handle into null, so callers have one value to test.
class DeviceList {
 public:
  DeviceList(const GUID* guid, const char* enumerator, DWORD flags)
      : set_(SetupDiGetClassDevsA(guid, enumerator, nullptr, flags)) {}
  ~DeviceList() {
    if (set_ != nullptr && set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  HDEVINFO get() const { return set_ != INVALID_HANDLE_VALUE ? set_ : nullptr; }

 private:
  HDEVINFO set_;
};

// Lowest byte first, as the hub and storage structures expect: 0x01020304 is stored as 04 03 02
// 01. Going byte by byte, the buffers need no alignment.
void PutDword(BYTE* at, DWORD v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}
DWORD GetDword(const BYTE* at) {
  return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 | static_cast<DWORD>(at[2]) << 16 |
         static_cast<DWORD>(at[3]) << 24;
}
WORD GetWord(const BYTE* at) { return static_cast<WORD>(at[0] | at[1] << 8); }

using GetParentFn = CONFIGRET (*)(DEVINST*, DEVINST, ULONG);
using GetDeviceIdFn = CONFIGRET (*)(DEVINST, LPSTR, ULONG, ULONG);

}  // namespace

std::string GetUSBDeviceInstanceIdByDriverKey(const char* driverKey) {
  if (driverKey == nullptr || *driverKey == 0) return {};
  // No class is given, hence the flag for all classes; the enumerator name limits the set to USB,
  // and devices no longer plugged in are left out.
  DeviceList list(nullptr, "USB", DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (list.get() == nullptr) return {};
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(list.get(), i, &data)) break;
    // One byte more than the call is told about, so the text stays terminated even if the property
    // fills its 260 bytes. The id buffer below follows the same rule.
    char key[261] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(list.get(), &data, SPDRP_DRIVER, &type, reinterpret_cast<BYTE*>(key),
                                           260, nullptr))
      continue;
    if (std::strcmp(key, driverKey) != 0) continue;
    char id[1025] = {};
    if (!SetupDiGetDeviceInstanceIdA(list.get(), &data, id, sizeof id - 1, nullptr)) return {};
    return id;
  }
  return {};
}

DWORD USBGetHubPortCount(const char* hubPath) {
  Device hub(hubPath);
  BYTE answer[76] = {};
  DWORD got = 0;
  if (!hub.Control(IOCTL_USB_GET_NODE_INFORMATION, answer, sizeof answer, answer, sizeof answer, &got)) return 0;
  // The answer holds a 4-byte node type, then the hub descriptor: its length at 4, its type at 5
  // and the port count at 6.
  return answer[6];
}

std::string USBGetConnectionDriverKeyName(const char* hubPath, DWORD port) {
  Device hub(hubPath);
  if (!hub.ok()) return {};
  // Only the success of this first query counts; its answer is not read. A port that cannot be
  // queried ends here with an empty name.
  BYTE connection[35] = {};
  PutDword(connection, port);
  DWORD got = 0;
  if (!hub.Control(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, connection, sizeof connection, connection,
                   sizeof connection, &got))
    return {};
  // The name is fetched in two steps. This short request has room for the port, a length and one
  // character, and is made for the length at offset 4, which covers the whole answer.
  BYTE probe[10] = {};
  PutDword(probe, port);
  if (!hub.Control(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, probe, sizeof probe, probe, sizeof probe, &got))
    return {};
  const DWORD need = GetDword(probe + 4);
  // The port and the length take 8 bytes, so 8 or less means no name, and the upper bound limits
  // the allocation. A name of 10 characters with its terminator needs 8 + 22 = 30 bytes.
  if (need <= 8 || need > 65536) return {};
  std::vector<BYTE> name(need, 0);
  PutDword(name.data(), port);
  if (!hub.Control(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, name.data(), need, name.data(), need, &got))
    return {};
  // The name is UTF-16; driver keys are ASCII, anything else becomes '?'.
  std::string out;
  for (DWORD at = 8; at + 1 < need; at += 2) {
    const WORD c = GetWord(name.data() + at);
    if (c == 0) break;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

bool USBGetDescriptorFromConnection(const char* hubPath, DWORD port, BYTE descriptor[20]) {
  Device hub(hubPath);
  if (!hub.ok()) return false;
  // Layout: the port in bytes 0 to 3, the 8-byte setup packet in 4 to 11, the returned data from
  // 12. That leaves 4096 - 12 = 4084 bytes for data, which is 0x0FF4 and goes in below as F4 0F.
  std::vector<BYTE> request(4096, 0);
  PutDword(request.data(), port);
  request[6] = 0x00;  // wValue 0x100: the device descriptor
  request[7] = 0x01;
  request[10] = static_cast<BYTE>(4084 & 0xFF);  // wLength
  request[11] = static_cast<BYTE>(4084 >> 8);
  DWORD got = 0;
  if (!hub.Control(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request.data(), 4096, request.data(), 4096, &got))
    return false;
  // The header and a full 18-byte descriptor must have arrived, 30 bytes in all; a shorter answer
  // leaves the caller's buffer untouched.
  if (got < 12 + 18) return false;
  std::memset(descriptor, 0, 20);
  std::memcpy(descriptor, request.data() + 12, 18);
  return true;
}

// The answer is three 4-byte values: device type, device number, partition number. The partition
// is left out, so a volume and the disk it lies on give the same result, which GetVolumeUSBHubPath
// relies on. Type 7 with number 1 gives 0x70001.
LONG GetStorageDeviceNumber(const char* devicePath) {
  Device device(devicePath);
  BYTE answer[12] = {};
  DWORD got = 0;
  if (!device.Control(IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, answer, sizeof answer, &got) || got < 8) return -1;
  return static_cast<LONG>((GetDword(answer) << 16) + GetDword(answer + 4));
}

bool FindUSBDeviceOnHub(UsbDeviceInfo* info, const char* instanceId, const char* hubPath) {
  if (info == nullptr || instanceId == nullptr || hubPath == nullptr) return false;
  // Devices on other buses stop here, before the hub is opened. An id shorter than four characters
  // fails the comparison too.
  if (Fold(std::string(instanceId).substr(0, 4)) != "usb\\") return false;
  const DWORD ports = USBGetHubPortCount(hubPath);
  for (DWORD port = 1; port <= ports; ++port) {
    const std::string key = USBGetConnectionDriverKeyName(hubPath, port);
    if (key.empty()) continue;
    const std::string id = GetUSBDeviceInstanceIdByDriverKey(key.c_str());
    // The driver key links both views: the hub knows it by port, the device tree by instance id.
    // The full id must match, because several devices of one model may hang on the same hub.
    if (id.empty() || Fold(id) != Fold(instanceId)) continue;
    BYTE d[20];
    if (!USBGetDescriptorFromConnection(hubPath, port, d)) continue;
    // info is written only after every query for the port has succeeded, so a false result leaves
    // it as it was. The numbers come from the descriptor lowest byte first: 34 12 reads as 0x1234.
    std::memset(info, 0, sizeof *info);
    info->usbVersion = GetWord(d + 2);
    info->vendor = GetWord(d + 8);
    info->product = GetWord(d + 10);
    info->release = GetWord(d + 12);
    info->port = port;
    StrCopyCut(info->instanceId, sizeof info->instanceId, instanceId);
    StrCopyCut(info->hubPath, sizeof info->hubPath, hubPath);
    StrCopyCut(info->driverKey, sizeof info->driverKey, key);
    return true;
  }
  return false;
}

int GetVolumeUSBHubPath(std::string* instanceId, char driveLetter, std::string* hubPath) {
  auto getParent = reinterpret_cast<GetParentFn>(GetDynamicAPI("CM_Get_Parent"));
  auto getId = reinterpret_cast<GetDeviceIdFn>(GetDynamicAPI("CM_Get_Device_IDA"));
  if (getParent == nullptr || getId == nullptr || instanceId == nullptr || hubPath == nullptr) return 0;
  char volume[8];
  // Drive E gives \\.\E:, six characters and a terminator. Without a backslash at the end the path
  // names the volume device and not its root folder.
  std::snprintf(volume, sizeof volume, "\\\\.\\%c:", driveLetter);
  const LONG number = GetStorageDeviceNumber(volume);
  if (number < 0) return 0;
  DeviceList disks(&GUID_DEVINTERFACE_DISK, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (disks.get() == nullptr) return 0;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(disks.get(), nullptr, &GUID_DEVINTERFACE_DISK, i, &iface)) break;
    DWORD need = 0;
    // Called without a buffer just to learn the size; its failure is expected and only need is
    // used.
    SetupDiGetDeviceInterfaceDetailA(disks.get(), &iface, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 65536) continue;
    std::vector<BYTE> block(need, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
    // This field takes the fixed size of the structure, not the size of the block; with another
    // value the next call fails.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiGetDeviceInterfaceDetailA(disks.get(), &iface, detail, need, nullptr, &data)) continue;
    if (GetStorageDeviceNumber(detail->DevicePath) != number) continue;
    DEVINST device = 0, hub = 0;
    char id[260] = {};
    char hubId[260] = {};
    // Two steps up the device tree: the parent of the disk is taken as the USB device, and the
    // parent of that as its hub. The disk is already the right one, so a failure ends the search.
    if (getParent(&device, data.DevInst, 0) != CR_SUCCESS || getId(device, id, sizeof id, 0) != CR_SUCCESS) return 0;
    if (getParent(&hub, device, 0) != CR_SUCCESS || getId(hub, hubId, sizeof hubId, 0) != CR_SUCCESS) return 0;
    // A device path is the instance id with '#' for each backslash, followed by the interface
    // class of USB hubs: USB\ROOT_HUB\4 becomes \\.\USB#ROOT_HUB#4#{...}.
    std::string h = hubId;
    for (char& c : h)
      if (c == '\\') c = '#';
    *instanceId = id;
    *hubPath = "\\\\.\\" + h + "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    return 1;
  }
  return 0;
}

// The hub path alone does not tell the port, so the second step asks each port of that hub for the
// instance id found first. info is filled only when the result is 1.
int GetUSBVolumeInfo(UsbDeviceInfo* info, char driveLetter) {
  std::string id, hub;
  if (!GetVolumeUSBHubPath(&id, driveLetter, &hub)) return 0;
  return FindUSBDeviceOnHub(info, id.c_str(), hub.c_str()) ? 1 : 0;
}
