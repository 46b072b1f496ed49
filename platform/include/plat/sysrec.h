// System recorders: the service control manager, the firewall's current
// profile and the device tree (SetupAPI, the configuration manager, the USB
// hub queries, HID attributes and volume names). Nothing here starts, stops
// or changes anything on the machine. By default the service database is
// empty and the firewall is not reachable (REGDB_E_CLASSNOTREG). Tests
// preload records (plat/testing/sysrec.h) to reach the other paths, which
// then act on the records only.
//
// Device interface lists are the machine's: each SetupDiGetClassDevsA of an
// interface class reads the class's present devices from the kernel's device
// tree ($QORHS_SYSFS_ROOT, else /sys): disks, partitions, CD-ROM and floppy
// drives (block devices), tape drives, medium changers, storage adapters
// (SCSI hosts), serial ports (terminals of a device) and HID devices, each
// with its bus ancestors (a USB device is the parent of what sits on it, and
// its hub its own parent) so the hub queries answer for them. Devices the
// kernel no longer shows drop out of later lists.
//
// The device tree also learns the machine's own USB disks: the first time a
// drive letter's volume ("\\.\X:") is opened and the table has no volume of
// that letter, the block device of the file system behind the letter's root
// is looked up in the kernel's device tree ($QORHS_SYSFS_ROOT, else /sys);
// when a USB device sits above it, that device (its descriptor values, its
// port and its hub) enters the table with a disk and the volume, so the hub
// queries answer for it. Other volumes stay unknown, as before.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

// ---- service control manager ----

struct ScHandleRecord;
using SC_HANDLE = ScHandleRecord*;

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define SERVICE_DELETE_ACCESS 0x00010000u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_RUNNING 0x00000004u

#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#define ERROR_SERVICE_EXISTS 1073u
#define ERROR_SHUTDOWN_IN_PROGRESS 1115u

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// Succeeds on the recorder's database (empty unless preloaded).
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// A service not in the database: null with 1060; a manager handle that is
// not one: 6.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
// An existing name: null with 1073. A new one is recorded (stopped) only
// while the recorder accepts creation; otherwise null with 5, as for a user
// without the right to install services.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access, DWORD type,
                         DWORD startType, DWORD errorControl, LPCSTR path, LPCSTR group, LPDWORD tagId,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password);
// Marks the record for deletion (it goes when its last handle closes); a
// record already marked: FALSE with 1072.
BOOL DeleteService(SC_HANDLE service);
// SERVICE_CONTROL_STOP stops a running record (1062 when it is not running);
// other controls: FALSE with 1052 (ERROR_INVALID_SERVICE_CONTROL).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// A running record: FALSE with 1056; one marked for deletion 1072; else it
// becomes running.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- devices ----

using HDEVINFO = void*;
using DEVINST = DWORD;
using CONFIGRET = DWORD;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_DEVICEINTERFACE 0x00000010u
#define SPDRP_HARDWAREID 0x00000001u
#define SPDRP_CLASSGUID 0x00000008u
#define SPDRP_DRIVER 0x00000009u
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000Eu
#define SPDRP_CAPABILITIES 0x0000000Fu
#define CR_SUCCESS 0x00000000u
#define CR_NO_SUCH_DEVNODE 0x0000000Du
#define CR_BUFFER_SMALL 0x0000001Au
#define MAX_DEVICE_ID_LEN 200

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DEVINST DevInst;
  ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};

// Disks {53f56307-b6bf-11d0-94f2-00a0c91efb8b}, volumes
// {53f5630d-b6bf-11d0-94f2-00a0c91efb8b}, HID devices
// {4d1e55b2-f16f-11cf-88cb-001111000030} and USB hubs
// {f18a0e88-c30c-11d0-8815-00a0c906bed8}.
extern const GUID GUID_DEVINTERFACE_DISK;
extern const GUID GUID_DEVINTERFACE_VOLUME;
extern const GUID GUID_DEVINTERFACE_HID;
extern const GUID GUID_DEVINTERFACE_USB_HUB;

// The present devices of the table: with DIGCF_DEVICEINTERFACE those that
// offer the interface class, else (enumerator "USB") the USB devices.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// Past the end: FALSE with 259.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
// SPDRP_DRIVER (REG_SZ) and, for the machine's own devices, the hardware id
// (REG_MULTI_SZ), setup class, device node name (REG_SZ) and capabilities
// (REG_DWORD); other properties and empty ones: FALSE with 13. A short
// buffer: FALSE with 122 and *required.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, LPDWORD type,
                                       PBYTE buffer, DWORD size, LPDWORD required);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, SP_DEVINFO_DATA* data, LPSTR id, DWORD size, LPDWORD required);
// Past the end: FALSE with 259.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* data, const GUID* classGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* iface);
// detail null or short: FALSE with 122 and *required (the whole record).
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, LPDWORD required,
                                      SP_DEVINFO_DATA* data);
// Device nodes of the table; unknown ones CR_NO_SUCH_DEVNODE.
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST node, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST node, LPSTR buffer, ULONG size, ULONG flags);

#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define IOCTL_USB_GET_NODE_INFORMATION 0x00220408u
#define IOCTL_USB_GET_NODE_CONNECTION_INFORMATION 0x0022040Cu
#define IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION 0x00220410u
#define IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME 0x00220420u

namespace plat::devices {
// Opens a device path ("\\.\X:", a disk, volume or HID interface path or a
// hub path) of the table; INVALID_HANDLE_VALUE with 2 for any other. Close
// with CloseDevice.
HANDLE OpenDevice(const char* path);
BOOL CloseDevice(HANDLE device);
// The device queries above on an opened path, with the Windows layouts:
// the storage number (12 bytes), the hub's port count (byte 2 of the
// answer's hub descriptor, 76 bytes), a port's connection (35 bytes, the
// connection index first), its driver key name (UTF-16, the size needed
// first) and its device descriptor (after the 12-byte request). Anything
// else, or a port without a device: FALSE with 1 or 2.
BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, LPDWORD returned);

// The drive letters (bit n for 'A' + n): those of GetLogicalDrives and
// those of the table's volumes.
DWORD LogicalDrives();
// QueryDosDeviceA that also knows the table's volumes: "X:" of a volume on
// disk n gives "\Device\HarddiskVolume<n + 1>"; other names go to
// QueryDosDeviceA.
DWORD QueryDosDevice(LPCSTR deviceName, LPSTR targetPath, DWORD max);
// GetVolumeNameForVolumeMountPointA of the table: the volume name
// ("\\?\Volume{...}\") of a drive root ("E:\") or of a volume interface
// path with a backslash appended; anything else FALSE with 2, a short
// buffer FALSE with 206.
BOOL VolumeNameForMountPoint(LPCSTR mountPoint, LPSTR name, DWORD size);
}  // namespace plat::devices

// ---- HID ----

struct HIDD_ATTRIBUTES {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
};
// On an opened HID interface path of the table: its USB device's vendor and
// product ids and its release as the version. Any other handle: FALSE.
BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes);

// ---- firewall (current profile) ----

namespace plat::firewall {
// With QORHS_FIREWALL_FILE set, the firewall is reachable and its profile
// lives in that file (read at the first call, written after each change: a
// line "on" or "off", then "authorized <program>" and "port <port>/<protocol>
// <name>" lines); the machine's firewall is never touched.
// Whether the current profile's firewall is on. REGDB_E_CLASSNOTREG without
// the recorder.
HRESULT GetEnabled(bool* enabled);
HRESULT SetEnabled(bool enabled);
// Whether the program is among the authorised applications.
HRESULT IsAuthorized(const char* program, bool* authorized);
// Whether a port of a protocol (6 TCP, 17 UDP) is among the globally open
// ports and enabled; REGDB_E_CLASSNOTREG without the recorder.
HRESULT IsPortOpen(LONG port, LONG protocol, bool* open);
// Adds the port, enabled, under a name to the globally open ports (the
// recorder's list; the machine is never changed). REGDB_E_CLASSNOTREG
// without the recorder.
HRESULT OpenPort(LONG port, LONG protocol, const char* name);
}  // namespace plat::firewall

namespace plat {
// Gives the ADVAPI32 service entries, the SETUPAPI configuration-manager
// entries and KERNEL32's GetVolumeNameForVolumeMountPointA of the built-in
// modules these recorders.
void RegisterSystemRecorderExports();
}  // namespace plat
