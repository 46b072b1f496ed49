// Service control manager, firewall profile and device-tree recorders (see
// plat/sysrec.h). One lock guards every record.
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/path.h>
#include <plat/registry.h>
#include <plat/sysrec.h>
#include <plat/testing/sysrec.h>
#include <plat/volume.h>

#include "platform/sys/sys_internal.h"
#include "platform/sys/sysfs_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052u
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784u
#endif

// The interface paths built below spell these same GUIDs as lower-case text, so a value changed
// here must also be changed in RecHubPath, RecAddVolume, RecAddUsbDeviceLocked and
// PreloadFixedDisk.
const GUID GUID_DEVINTERFACE_DISK = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
const GUID GUID_DEVINTERFACE_VOLUME = {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
const GUID GUID_DEVINTERFACE_HID = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID GUID_DEVINTERFACE_USB_HUB = {0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

// What an SC_HANDLE points at. It holds the service's key instead of a pointer to its record, so
// each use looks the record up again in RecState::services. A manager handle leaves the key empty.
struct ScHandleRecord {
  bool manager = false;
  std::string service;  // folded name
};

namespace {

// Device type that Control reports for a disk or volume when its node carries none of its own.
constexpr DWORD kRecFileDeviceDisk = 7;

struct RecServiceRecord {
  std::string name;
  DWORD state = SERVICE_STOPPED;
  // Set by DeleteService. The record stays in the table, and its name stays taken, until
  // CloseServiceHandle closes the last handle on it.
  bool marked = false;
};

// One entry of the device tree. A single struct serves hubs, USB devices, disks, volumes and HID
// collections, and the flags tell which fields mean something. The links between nodes are DEVINST
// numbers and not pointers, because the vector that holds the nodes moves them as it grows.
struct RecDeviceNode {
  std::string instanceId;
  // Zero means no parent, which is where CM_Get_Parent ends a climb.
  DEVINST parent = 0;
  std::string driverKey;
  bool usb = false;  // a USB device (enumerator "USB")
  WORD usbVersion = 0, vendor = 0, product = 0, release = 0;
  GUID iface{};      // zero: none
  std::string ifacePath;
  // Hubs: ports (from 1) to the device node on them.
  DWORD hubPorts = 0;
  std::map<DWORD, DEVINST> ports;
  // Disks: the storage number; volumes point at it.
  bool disk = false;
  DWORD diskNumber = 0;
  // Volumes: the drive letter (the storage number is the disk's).
  char volumeLetter = 0;
  // HID collections: the attributes come from the parent USB device (the
  // machine's own from the node).
  bool hid = false;
  // The machine's interfaces (read from sysfs): whether the last scan of
  // their class found them, their properties and their storage number's
  // device type and partition.
  bool machine = false;
  // Only meaningful when machine is set. Preloaded nodes leave both false and are listed
  // regardless.
  bool present = false;
  // A USB disk learned from a drive letter: the instance id of the machine's
  // disk interface it is, which the scan then leaves to this node.
  std::string machineDisk;
  std::string hardwareId, objectName, setupClass;
  DWORD capabilities = 0;
  DWORD deviceType = 0;
  DWORD partition = 0;
};

// What an HDEVINFO points at: the node numbers that matched when the set was made. Nodes added
// later do not show up in it.
struct RecDeviceSet {
  std::vector<DEVINST> nodes;
  bool interfaces = false;
  GUID iface{};
};

// What a device HANDLE points at. A handle opened by drive letter has node 0 and carries the disk
// number itself; one opened by interface path has the node and leaves the other fields unset.
struct RecDeviceHandle {
  DEVINST node = 0;       // a hub or disk node
  bool volume = false;    // "\\.\X:"
  DWORD diskNumber = 0;
};

// The helpers that take a RecState& expect the caller to hold the lock. The mutex is not
// recursive, so a public function must not call another one that locks while it holds the lock
// itself.
struct RecState {
  std::mutex lock;
  std::map<std::string, RecServiceRecord> services;  // by folded name
  bool acceptCreation = false;
  // Owns the handle records and doubles as the validity test: a handle is looked up here before it
  // is dereferenced, so a closed or foreign pointer yields an error instead of a bad read.
  std::set<ScHandleRecord*> scHandles;
  std::vector<plat::testing::ServiceCall> calls;

  bool firewallReachable = false;
  bool firewallOn = false;
  std::vector<std::string> authorized;
  std::vector<std::string> openPorts;  // "port/protocol name"

  // Nodes are appended and never removed singly, which keeps DEVINST numbers stable until the
  // whole table is cleared.
  std::vector<RecDeviceNode> nodes;  // DEVINST = index + 1
  std::map<char, DWORD> volumes;  // drive letter -> disk number
  std::set<char> machineAsked;    // letters looked up on the machine's own tree
  bool scanMachine = true;        // interface lists read the machine's devices
  std::set<RecDeviceSet*> sets;
  std::set<RecDeviceHandle*> handles;
};

RecState& SysRec() {
  // Allocated once and never deleted, so the state can still be used while other static objects
  // are being destroyed.
  static RecState* s = new RecState;
  return *s;
}

// Folds ASCII letters only and ignores the locale, so "USBSTOR" becomes "usbstor" and other bytes
// stay as they are. Service names, instance ids, device paths and program paths are compared in
// this form.
std::string RecFold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Adds a call to the log that ServiceCalls returns. Failed calls are logged too, with their error
// as the result; a result of 0 means success.
void RecordCall(RecState& s, const char* call, const std::string& name, DWORD access, DWORD result) {
  s.calls.push_back({call, name, access, result});
}

// Lets a caller set the error and return FALSE in one statement.
BOOL RecFail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Finds a node by instance id, ignoring case, or appends an empty one. The first spelling seen is
// kept. Appending can move the nodes, so a RecDeviceNode* obtained earlier must be fetched again
// after this call. In an empty table the first node gets number 1.
DEVINST RecFindOrAddNode(RecState& s, const std::string& instanceId) {
  for (std::size_t i = 0; i < s.nodes.size(); ++i)
    if (RecFold(s.nodes[i].instanceId) == RecFold(instanceId)) return static_cast<DEVINST>(i + 1);
  RecDeviceNode n;
  n.instanceId = instanceId;
  s.nodes.push_back(n);
  return static_cast<DEVINST>(s.nodes.size());
}

RecDeviceNode* RecNode(RecState& s, DEVINST id) {
  // Zero is the "no node" number and the highest valid one equals the table size, so both ends are
  // checked before the shift to a zero-based index.
  if (id == 0 || id > s.nodes.size()) return nullptr;
  return &s.nodes[id - 1];
}

// Turns USB\ROOT_HUB\4 into \\.\USB#ROOT_HUB#4 followed by # and the hub class GUID. The case of
// the id is kept, since OpenDevice folds both sides when it compares.
std::string RecHubPath(const std::string& hubInstanceId) {
  std::string p = hubInstanceId;
  std::replace(p.begin(), p.end(), '\\', '#');
  return "\\\\.\\" + p + "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
}

RecDeviceSet* RecSetOf(RecState& s, HDEVINFO set) {
  // The cast does not touch memory; the pointer is only compared with the live sets, so a stale
  // handle gives null.
  auto* d = static_cast<RecDeviceSet*>(set);
  return s.sets.count(d) != 0 ? d : nullptr;
}

BOOL RecCopyText(const std::string& text, char* buffer, DWORD size, LPDWORD required) {
  // The size counts the closing NUL, so "abc" needs 4 bytes. It is reported before the buffer is
  // checked, which lets a caller pass a null buffer to learn the size and then call again.
  const DWORD need = static_cast<DWORD>(text.size() + 1);
  if (required != nullptr) *required = need;
  if (buffer == nullptr || size < need) return RecFail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.c_str(), need);
  return TRUE;
}

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12. The byte pointer
// also avoids alignment trouble at odd offsets.
void RecPutWord(BYTE* at, WORD v) {
  at[0] = static_cast<BYTE>(v & 0xFF);
  at[1] = static_cast<BYTE>(v >> 8);
}
void RecPutDword(BYTE* at, DWORD v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}
// Counterpart of RecPutDword. Each byte is widened to DWORD before its shift, so a top byte of
// 0x80 or more does not shift into the sign bit of an int.
DWORD RecGetDword(const BYTE* at) {
  return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 | static_cast<DWORD>(at[2]) << 16 |
         static_cast<DWORD>(at[3]) << 24;
}

// A volume on a disk node with its drive letter, offering the volume
// interface.
void RecAddVolume(RecState& s, DEVINST disk, char letter, DWORD diskNumber) {
  // The keys of s.volumes are upper case, and the lookups by letter rely on that.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const std::string id = "STORAGE\\VOLUME\\" + std::to_string(diskNumber) + "&1";
  // The id depends on the disk number alone, so there is one volume node per disk number. Adding
  // the same number again reuses the node and gives it the new letter.
  const DEVINST volume = RecFindOrAddNode(s, id);
  RecDeviceNode* v = RecNode(s, volume);
  v->parent = disk;
  v->diskNumber = diskNumber;
  v->volumeLetter = letter;
  v->iface = GUID_DEVINTERFACE_VOLUME;
  v->ifacePath = "\\\\?\\storage#volume#" + std::to_string(diskNumber) + "&1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
  s.volumes[letter] = diskNumber;
}

// The 18-byte device descriptor of a USB node.
void RecDescriptor(const RecDeviceNode& n, BYTE* out) {
  // Fields not written below stay zero, among them the device class and the string indexes, so the
  // device announces no strings.
  std::memset(out, 0, 18);
  out[0] = 18;
  // Descriptor type 1 is a device descriptor. The multi-byte fields that follow are little-endian,
  // as USB defines them.
  out[1] = 1;
  RecPutWord(out + 2, n.usbVersion);
  // Maximum packet size of endpoint 0.
  out[7] = 64;
  RecPutWord(out + 8, n.vendor);
  RecPutWord(out + 10, n.product);
  RecPutWord(out + 12, n.release);
  // Number of configurations.
  out[17] = 1;
}

// Enters a USB device with its surroundings: the hub above it, then the device, then a HID
// collection and a disk with its volume if the description asks for them. Existing nodes are
// updated, so several devices can share one hub. The port should lie between 1 and the hub's port
// count, because Control refuses other port numbers.
void RecAddUsbDeviceLocked(RecState& s, const plat::testing::PreloadedUsbDevice& device) {
  const DEVINST hub = RecFindOrAddNode(s, device.hubInstanceId);
  {
    // The pointer lives only in this block, since adding the device node next may move the hub's
    // node.
    RecDeviceNode* h = RecNode(s, hub);
    h->usb = true;
    h->iface = GUID_DEVINTERFACE_USB_HUB;
    h->ifacePath = RecHubPath(device.hubInstanceId);
    // The count only grows, so a later device that names a smaller hub does not hide ports already
    // in use.
    h->hubPorts = std::max(h->hubPorts, device.hubPorts);
  }
  const DEVINST dev = RecFindOrAddNode(s, device.instanceId);
  {
    RecDeviceNode* d = RecNode(s, dev);
    d->parent = hub;
    d->usb = true;
    d->driverKey = device.driverKey;
    d->usbVersion = device.usbVersion;
    d->vendor = device.vendor;
    d->product = device.product;
    d->release = device.release;
  }
  // The hub is looked up again by number because adding the device may have moved it.
  RecNode(s, hub)->ports[device.port] = dev;
  if (device.hid) {
    char id[64];
    // The port serves as the instance part, which keeps equal devices on different ports of a hub
    // apart. Vendor 0x1234, product 0xAB on port 3 gives HID\VID_1234&PID_00AB\3&0000.
    std::snprintf(id, sizeof id, "HID\\VID_%04X&PID_%04X\\%u&0000", static_cast<unsigned>(device.vendor),
                  static_cast<unsigned>(device.product), static_cast<unsigned>(device.port));
    const DEVINST hid = RecFindOrAddNode(s, id);
    RecDeviceNode* c = RecNode(s, hid);
    c->parent = dev;
    c->hid = true;
    c->iface = GUID_DEVINTERFACE_HID;
    // Continues the example: the path becomes \\?\hid#vid_1234&pid_00ab#3&0000# followed by the
    // HID class GUID in braces.
    std::string path = RecFold(id);
    std::replace(path.begin(), path.end(), '\\', '#');
    c->ifacePath = "\\\\?\\" + path + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  }
  // A zero letter means the device has no storage, so neither a disk nor a volume is added.
  if (device.driveLetter != 0) {
    // RecLearnVolumeLocked builds this same id to find the disk node again; the two must stay
    // alike.
    const std::string diskId = "USBSTOR\\DISK&VEN_QORHS\\" + std::to_string(device.diskNumber);
    const DEVINST disk = RecFindOrAddNode(s, diskId);
    RecDeviceNode* k = RecNode(s, disk);
    k->parent = dev;
    k->disk = true;
    k->diskNumber = device.diskNumber;
    k->iface = GUID_DEVINTERFACE_DISK;
    k->ifacePath = "\\\\?\\usbstor#disk#" + std::to_string(device.diskNumber) + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // This may add a node and so move the disk's, which is why it comes after the last use of k.
    RecAddVolume(s, disk, device.driveLetter, device.diskNumber);
  }
}


// ---- the machine's own devices (sysfs) ----

// The USB device a drive letter's volume sits on, read from the machine's
// device tree: the block device of the file system behind the letter's root,
// its sysfs node, and the first USB device above it, whose parent is its hub.
// False when the volume is not on a USB disk.
bool SysfsUsbVolume(char letter, plat::testing::PreloadedUsbDevice* out, std::string* diskId) {
  const char root[] = {letter, ':', '\\', 0};
  std::string host;
  // A nonzero result means the letter has no host path here, so there is nothing to look up.
  if (plat::fs::ToHostPath(root, &host) != 0) return false;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return false;
  const std::string sys = plat::sysfs::Root();
  // sysfs links each block device by its major and minor number; a file system on device 8:17 is
  // found at dev/block/8:17.
  const std::string link =
      sys + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  char resolved[PATH_MAX];
  // Follows the link into the real device tree, where the parent directories of the block device
  // are the devices it hangs on.
  if (::realpath(link.c_str(), resolved) == nullptr) return false;
  // The root is resolved as well, so that the prefix test below compares two paths free of
  // symbolic links.
  char resolvedRoot[PATH_MAX];
  if (::realpath(sys.c_str(), resolvedRoot) == nullptr) return false;
  const std::string top = resolvedRoot;
  std::string dir = resolved;
  // Climbs one directory at a time and stops at the first USB device, or when the path is no
  // longer below the sysfs root. The length test comes first and ends the climb at the root
  // itself.
  while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0 && !plat::sysfs::IsUsbDevice(dir))
    dir = dir.substr(0, dir.rfind('/'));
  // The loop also ends when it runs out of directories, so this tells a USB device found from a
  // disk with none above it.
  if (dir.size() <= top.size() || !plat::sysfs::IsUsbDevice(dir)) return false;
  plat::sysfs::Ancestor device, hub;
  // The directory directly above a USB device is its hub. Without a port number or a readable hub
  // the device could not be placed in the tree, so the lookup fails.
  if (!plat::sysfs::ReadUsbDevice(dir, &device) || device.port == 0 ||
      !plat::sysfs::ReadUsbDevice(dir.substr(0, dir.rfind('/')), &hub))
    return false;
  out->port = device.port;
  out->vendor = device.vendor;
  out->product = device.product;
  out->release = device.release;
  out->usbVersion = device.usbVersion;
  out->instanceId = device.instanceId;
  out->hubInstanceId = hub.instanceId;
  // The port count must cover the device's own port. A hub with 4 ports and a device on port 3
  // gives 4; a hub that reports no count gives 3.
  out->hubPorts = std::max(hub.hubPorts != 0 ? hub.hubPorts : device.port, device.port);
  out->driverKey = device.driverKey;
  // The letter has to be upper case, because the disk number below is taken from its distance to
  // 'A': 'E' gives 0x1000 + 4 = 0x1004. Each letter thus gets a number of its own.
  out->driveLetter = letter;
  // Disk numbers of the machine's volumes lie above those a test preloads.
  out->diskNumber = 0x1000 + static_cast<DWORD>(letter - 'A');
  *diskId = plat::sysfs::DiskInstanceId(resolved);
  return true;
}

// The machine's interfaces of a class enter the table (or are found there
// again); those of the class that the kernel no longer shows stop being
// present.
void RecScanInterfacesLocked(RecState& s, const GUID& iface) {
  // Mark and sweep: all nodes of the class are first taken as gone, and those found again below
  // are set present. Gone nodes stay in the table, so DEVINST numbers already handed out still
  // name the same device.
  for (RecDeviceNode& n : s.nodes) {
    if (n.machine && n.iface == iface) n.present = false;
  }
  for (const plat::sysfs::Interface& i : plat::sysfs::ClassInterfaces(iface)) {
    // A disk already known through its drive letter is listed once, as that
    // node, which takes the machine's properties of the disk.
    auto learned = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const RecDeviceNode& n) {
      return !n.machineDisk.empty() && n.machineDisk == i.instanceId;
    });
    // Such a node does not have the machine flag, so the sweep above leaves it listed. It keeps
    // the disk number given with its letter, so that disk and volume still answer with the same
    // number.
    if (learned != s.nodes.end()) {
      learned->hardwareId = i.hardwareId;
      learned->objectName = i.objectName;
      learned->setupClass = i.setupClass;
      learned->capabilities = i.capabilities;
      learned->deviceType = i.deviceType;
      continue;
    }
    // The ancestors from the top down, each the parent of the next.
    DEVINST above = 0;
    // Points into the interface's own ancestor list and not into s.nodes, so added nodes do not
    // affect it. It is null unless the ancestor handled just before was a USB device.
    const plat::sysfs::Ancestor* aboveUsb = nullptr;
    for (auto a = i.ancestors.rbegin(); a != i.ancestors.rend(); ++a) {
      const DEVINST node = RecFindOrAddNode(s, a->instanceId);
      RecDeviceNode* n = RecNode(s, node);
      n->parent = above;
      if (a->usb) {
        n->usb = true;
        n->usbVersion = a->usbVersion;
        n->vendor = a->vendor;
        n->product = a->product;
        n->release = a->release;
        n->driverKey = a->driverKey;
        // A node that already has an interface keeps it, so a hub preloaded or seen in an earlier
        // scan is not given a new path.
        if (a->hubPorts != 0 && n->ifacePath.empty()) {
          n->iface = GUID_DEVINTERFACE_USB_HUB;
          n->ifacePath = RecHubPath(a->instanceId);
        }
        n->hubPorts = std::max(n->hubPorts, a->hubPorts);
        // A port link needs a USB ancestor directly above and a known port.
        if (aboveUsb != nullptr && a->port != 0) {
          RecDeviceNode* hub = RecNode(s, above);
          // Control rejects ports above the hub's count, so the count is raised to cover this one:
          // a hub with count 0 and a child on port 5 ends up with 5.
          hub->hubPorts = std::max(hub->hubPorts, a->port);
          hub->ports[a->port] = node;
        }
      }
      // An ancestor that is not USB breaks the chain, so the next USB device below it is not taken
      // for a device on a hub port.
      aboveUsb = a->usb ? &*a : nullptr;
      above = node;
    }
    // The interface itself hangs under the lowest ancestor, or has no parent if the list was
    // empty.
    const DEVINST node = RecFindOrAddNode(s, i.instanceId);
    RecDeviceNode* n = RecNode(s, node);
    n->parent = above;
    n->machine = true;
    n->present = true;
    n->iface = iface;
    n->ifacePath = plat::sysfs::InterfacePath(i.instanceId, iface);
    n->hardwareId = i.hardwareId;
    n->objectName = i.objectName;
    n->setupClass = i.setupClass;
    n->capabilities = i.capabilities;
    // A nonzero device type is what marks an interface as storage, so the flag and the type always
    // agree here.
    n->disk = i.deviceType != 0;
    n->deviceType = i.deviceType;
    n->diskNumber = i.deviceNumber;
    n->partition = i.partition;
    n->hid = i.hid;
    // A machine's HID node carries its own numbers, which HidD_GetAttributes reads directly
    // instead of asking the parent.
    if (i.hid) {
      n->vendor = i.vendor;
      n->product = i.product;
      n->release = i.version;
    }
  }
}

// A volume letter the table does not know yet is looked up on the machine
// once: when it sits on a USB disk, the device, its hub, the disk and the
// volume enter the table.
void RecLearnVolumeLocked(RecState& s, char letter) {
  if (s.volumes.count(letter) != 0 || s.machineAsked.count(letter) != 0) return;
  // Noted before the lookup, so a letter that is not on a USB disk is not searched for again.
  s.machineAsked.insert(letter);
  plat::testing::PreloadedUsbDevice device;
  std::string diskId;
  if (!SysfsUsbVolume(letter, &device, &diskId)) return;
  RecAddUsbDeviceLocked(s, device);
  // The volume's disk is the machine's disk of that name, under its device
  // path: the machine's own entry for it leaves the interface lists.
  if (diskId.empty()) return;
  // Finds the node just added by RecAddUsbDeviceLocked rather than making a new one, since the id
  // is built in the same way.
  const DEVINST disk = RecFindOrAddNode(s, "USBSTOR\\DISK&VEN_QORHS\\" + std::to_string(device.diskNumber));
  RecDeviceNode* k = RecNode(s, disk);
  k->machineDisk = diskId;
  k->ifacePath = plat::sysfs::InterfacePath(diskId, GUID_DEVINTERFACE_DISK);
  // An earlier scan may already have listed this disk as a machine interface. Hiding that node now
  // keeps the disk from being listed twice; later scans find machineDisk and skip it.
  for (RecDeviceNode& n : s.nodes) {
    if (n.machine && n.instanceId == diskId) n.present = false;
  }
}
}  // namespace

// ---- services ----

SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD access) {
  // Opening the manager always succeeds. The handle counts towards OpenServiceHandles until
  // CloseServiceHandle frees it.
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  auto* h = new ScHandleRecord;
  h->manager = true;
  s.scHandles.insert(h);
  RecordCall(s, "OpenSCManagerA", "", access, 0);
  return h;
}

// Opens a service already in the table. Only its name decides, so a service marked for deletion
// can still be opened while another handle keeps its record.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  const std::string n = name != nullptr ? name : "";
  DWORD error = 0;
  // Membership is tested first, so the record behind the handle is read only if the handle is
  // live. A service handle is refused too: a manager is needed.
  if (s.scHandles.count(manager) == 0 || !manager->manager) error = ERROR_INVALID_HANDLE;
  else if (s.services.count(RecFold(n)) == 0) error = ERROR_SERVICE_DOES_NOT_EXIST;
  // Logged before the error is acted on, so failed attempts show up in the call list as well.
  RecordCall(s, "OpenServiceA", n, access, error);
  if (error != 0) {
    SetLastError(error);
    return nullptr;
  }
  auto* h = new ScHandleRecord;
  h->service = RecFold(n);
  s.scHandles.insert(h);
  return h;
}

// Adds a stopped service if a test has allowed creation. The name, type, start and path arguments
// beyond the service name are not kept.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR, DWORD access, DWORD, DWORD, DWORD, LPCSTR, LPCSTR,
                         LPDWORD, LPCSTR, LPCSTR, LPCSTR) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  const std::string n = name != nullptr ? name : "";
  DWORD error = 0;
  // The first failing check decides the error. An existing name is reported before a refusal, and
  // a service marked for deletion still counts as existing until its last handle is closed.
  if (s.scHandles.count(manager) == 0 || !manager->manager) error = ERROR_INVALID_HANDLE;
  else if (n.empty()) error = ERROR_INVALID_NAME;
  else if (s.services.count(RecFold(n)) != 0) error = ERROR_SERVICE_EXISTS;
  else if (!s.acceptCreation) error = ERROR_ACCESS_DENIED;
  RecordCall(s, "CreateServiceA", n, access, error);
  if (error != 0) {
    SetLastError(error);
    return nullptr;
  }
  s.services[RecFold(n)] = RecServiceRecord{n, SERVICE_STOPPED, false};
  auto* h = new ScHandleRecord;
  h->service = RecFold(n);
  s.scHandles.insert(h);
  return h;
}

namespace {
// The service record of a service handle, or null with the error set.
RecServiceRecord* RecServiceOf(RecState& s, SC_HANDLE h) {
  // A manager handle is live but stands for no service, so it gets the same error as an unknown
  // handle.
  if (s.scHandles.count(h) == 0 || h->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto it = s.services.find(h->service);
  if (it == s.services.end()) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return &it->second;
}
}  // namespace

// Only marks the record, whether the service runs or not; CloseServiceHandle does the removal. A
// second call on the same service fails with ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecServiceRecord* r = RecServiceOf(s, service);
  if (r == nullptr) {
    // RecServiceOf has just set the last error, which is read here for the log.
    RecordCall(s, "DeleteService", "", 0, GetLastError());
    return FALSE;
  }
  const DWORD error = r->marked ? ERROR_SERVICE_MARKED_FOR_DELETE : 0;
  RecordCall(s, "DeleteService", r->name, 0, error);
  if (error != 0) return RecFail(error);
  r->marked = true;
  return TRUE;
}

// Accepts the stop control alone, and only for a running service. The log has no field for a
// control code, so it is stored in the access field.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecServiceRecord* r = RecServiceOf(s, service);
  if (r == nullptr) {
    RecordCall(s, "ControlService", "", control, GetLastError());
    return FALSE;
  }
  DWORD error = 0;
  if (control != SERVICE_CONTROL_STOP) error = ERROR_INVALID_SERVICE_CONTROL;
  else if (r->state != SERVICE_RUNNING) error = ERROR_SERVICE_NOT_ACTIVE;
  RecordCall(s, "ControlService", r->name, control, error);
  if (error != 0) return RecFail(error);
  // The service stops at once; there is no pending state for a caller to wait through.
  r->state = SERVICE_STOPPED;
  // The status is optional and is filled only on success; fields not set here are zero.
  if (status != nullptr) {
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = r->state;
  }
  return TRUE;
}

// Takes the service straight to running and ignores the start arguments. A mark for deletion is
// reported ahead of an already running state.
BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecServiceRecord* r = RecServiceOf(s, service);
  if (r == nullptr) {
    RecordCall(s, "StartServiceA", "", 0, GetLastError());
    return FALSE;
  }
  DWORD error = 0;
  if (r->marked) error = ERROR_SERVICE_MARKED_FOR_DELETE;
  else if (r->state == SERVICE_RUNNING) error = ERROR_SERVICE_ALREADY_RUNNING;
  RecordCall(s, "StartServiceA", r->name, 0, error);
  if (error != 0) return RecFail(error);
  r->state = SERVICE_RUNNING;
  return TRUE;
}

// Unlike the other service calls, queries are not logged, so a caller that polls the state does
// not fill the call list.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecServiceRecord* r = RecServiceOf(s, service);
  if (r == nullptr) return FALSE;
  if (status == nullptr) return RecFail(ERROR_INVALID_PARAMETER);
  std::memset(status, 0, sizeof *status);
  status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status->dwCurrentState = r->state;
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  // Erasing is both the validity test and the removal: a handle closed twice fails here without
  // being read.
  if (s.scHandles.erase(handle) == 0) return RecFail(ERROR_INVALID_HANDLE);
  // Copied because the handle is freed on the next line and the name is still needed.
  const std::string service = handle->service;
  delete handle;
  // A record marked for deletion goes with its last handle.
  if (!service.empty()) {
    // With two handles open on a marked service, the first close still finds the other handle and
    // leaves the record; the second finds none and erases it. An unmarked service stays however
    // many handles close.
    auto it = s.services.find(service);
    if (it != s.services.end() && it->second.marked &&
        std::none_of(s.scHandles.begin(), s.scHandles.end(),
                     [&](const ScHandleRecord* h) { return h->service == service; })) {
      s.services.erase(it);
    }
  }
  return TRUE;
}

// ---- devices ----

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND, DWORD flags) {
  // Collects the matching nodes in table order. With the interface flag the class GUID selects
  // them; otherwise it is the "USB" enumerator or the all-classes flag. A request that fits none
  // of these still gets a valid, empty set.
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  auto* set = new RecDeviceSet;
  set->interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
  // Scanned before the nodes are collected, so that this list reflects the devices plugged in now.
  // Only the class asked for is refreshed.
  if (set->interfaces && classGuid != nullptr && s.scanMachine) RecScanInterfacesLocked(s, *classGuid);
  if (set->interfaces && classGuid != nullptr) set->iface = *classGuid;
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    const RecDeviceNode& n = s.nodes[i];
    // Machine interfaces that the last scan did not find are left out of every kind of list.
    if (n.machine && !n.present) continue;
    bool take = false;
    if (set->interfaces) {
      take = classGuid != nullptr && !n.ifacePath.empty() && n.iface == *classGuid;
    } else if (enumerator != nullptr && RecFold(enumerator) == "usb") {
      take = n.usb;
    } else if (enumerator == nullptr && (flags & DIGCF_ALLCLASSES) != 0) {
      take = true;
    }
    if (take) set->nodes.push_back(static_cast<DEVINST>(i + 1));
  }
  s.sets.insert(set);
  return set;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecDeviceSet* d = RecSetOf(s, set);
  if (d == nullptr) return RecFail(ERROR_INVALID_HANDLE);
  s.sets.erase(d);
  delete d;
  return TRUE;
}

// The caller raises the index from 0 until ERROR_NO_MORE_ITEMS, which marks the normal end of the
// list.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecDeviceSet* d = RecSetOf(s, set);
  if (d == nullptr) return RecFail(ERROR_INVALID_HANDLE);
  // The caller must fill in cbSize beforehand; a wrong size is refused before anything is written.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return RecFail(ERROR_INVALID_USER_BUFFER);
  if (index >= d->nodes.size()) return RecFail(ERROR_NO_MORE_ITEMS);
  data->DevInst = d->nodes[index];
  data->ClassGuid = GUID{};
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, LPDWORD type,
                                       PBYTE buffer, DWORD size, LPDWORD required) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  // Only the set's validity is checked. The node comes from data alone and need not be a member of
  // the set.
  if (RecSetOf(s, set) == nullptr) return RecFail(ERROR_INVALID_HANDLE);
  RecDeviceNode* n = data != nullptr ? RecNode(s, data->DevInst) : nullptr;
  if (n == nullptr) return RecFail(ERROR_INVALID_PARAMETER);
  // Answered for machine nodes only. For other nodes the request finds no text below and fails
  // with ERROR_INVALID_DATA.
  if (property == SPDRP_CAPABILITIES && n->machine) {
    if (type != nullptr) *type = REG_DWORD;
    if (required != nullptr) *required = 4;
    if (buffer == nullptr || size < 4) return RecFail(ERROR_INSUFFICIENT_BUFFER);
    RecPutDword(buffer, n->capabilities);
    return TRUE;
  }
  const std::string* text = nullptr;
  if (property == SPDRP_DRIVER) text = &n->driverKey;
  else if (property == SPDRP_HARDWAREID) text = &n->hardwareId;
  else if (property == SPDRP_CLASSGUID) text = &n->setupClass;
  else if (property == SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) text = &n->objectName;
  // A property that the node does not have and one this function does not know give the same
  // error.
  if (text == nullptr || text->empty()) return RecFail(ERROR_INVALID_DATA);
  if (property != SPDRP_HARDWAREID) {
    if (type != nullptr) *type = REG_SZ;
    return RecCopyText(*text, reinterpret_cast<char*>(buffer), size, required);
  }
  // A list of texts: the one text, its NUL and the list's NUL.
  if (type != nullptr) *type = REG_MULTI_SZ;
  // "ab" needs 4 bytes: two letters, its NUL and the NUL that ends the list.
  const DWORD need = static_cast<DWORD>(text->size() + 2);
  if (required != nullptr) *required = need;
  if (buffer == nullptr || size < need) return RecFail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  buffer[text->size() + 1] = 0;
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, SP_DEVINFO_DATA* data, LPSTR id, DWORD size, LPDWORD required) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  if (RecSetOf(s, set) == nullptr) return RecFail(ERROR_INVALID_HANDLE);
  RecDeviceNode* n = data != nullptr ? RecNode(s, data->DevInst) : nullptr;
  if (n == nullptr) return RecFail(ERROR_INVALID_PARAMETER);
  return RecCopyText(n->instanceId, id, size, required);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA*, const GUID* classGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* iface) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecDeviceSet* d = RecSetOf(s, set);
  if (d == nullptr) return RecFail(ERROR_INVALID_HANDLE);
  if (iface == nullptr || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return RecFail(ERROR_INVALID_USER_BUFFER);
  // Asking for another class than the set was made with looks like an empty list, not like an
  // error in the call.
  if (!d->interfaces || classGuid == nullptr || !(*classGuid == d->iface) || index >= d->nodes.size())
    return RecFail(ERROR_NO_MORE_ITEMS);
  iface->InterfaceClassGuid = d->iface;
  iface->Flags = 1;  // SPINT_ACTIVE
  // Carries the node number to SetupDiGetDeviceInterfaceDetailA, so the caller must pass the
  // structure on unchanged.
  iface->Reserved = d->nodes[index];
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, LPDWORD required,
                                      SP_DEVINFO_DATA* data) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  if (RecSetOf(s, set) == nullptr) return RecFail(ERROR_INVALID_HANDLE);
  RecDeviceNode* n = iface != nullptr ? RecNode(s, static_cast<DEVINST>(iface->Reserved)) : nullptr;
  if (n == nullptr) return RecFail(ERROR_INVALID_PARAMETER);
  // The size covers the fixed part before the path, the path and its NUL. It is reported before
  // the buffer is checked, so a first call with a null detail learns how much to allocate.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                        n->ifacePath.size() + 1);
  if (required != nullptr) *required = need;
  if (detail == nullptr || size < need) return RecFail(ERROR_INSUFFICIENT_BUFFER);
  // cbSize holds the size of the fixed structure, not of the allocated buffer, which comes in the
  // size argument.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return RecFail(ERROR_INVALID_USER_BUFFER);
  std::memcpy(detail->DevicePath, n->ifacePath.c_str(), n->ifacePath.size() + 1);
  // Optional: with a wrong cbSize the device data is left alone and the call still succeeds.
  if (data != nullptr && data->cbSize == sizeof(SP_DEVINFO_DATA)) data->DevInst = static_cast<DEVINST>(iface->Reserved);
  return TRUE;
}

// A node without a parent gives the same result as an unknown node, so a climb up the tree ends
// with CR_NO_SUCH_DEVNODE. These CM functions report through their return value and do not set the
// last error.
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST node, ULONG) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecDeviceNode* n = RecNode(s, node);
  if (n == nullptr || n->parent == 0 || parent == nullptr) return CR_NO_SUCH_DEVNODE;
  *parent = n->parent;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST node, LPSTR buffer, ULONG size, ULONG) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecDeviceNode* n = RecNode(s, node);
  if (n == nullptr) return CR_NO_SUCH_DEVNODE;
  if (buffer == nullptr || size < n->instanceId.size() + 1) return CR_BUFFER_SMALL;
  std::memcpy(buffer, n->instanceId.c_str(), n->instanceId.size() + 1);
  return CR_SUCCESS;
}

namespace plat::devices {

// Opens a volume by its drive letter or another device by its interface path. The caller releases
// the handle with CloseDevice.
HANDLE OpenDevice(const char* path) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  const std::string p = path != nullptr ? path : "";
  auto* h = new RecDeviceHandle;
  bool found = false;
  // Matches exactly six characters, as in \\.\E: where index 4 is the letter and index 5 the
  // colon.
  if (p.size() == 6 && p.rfind("\\\\.\\", 0) == 0 && p[5] == ':') {
    char letter = p[4];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    // May add the volume from the machine's tree, so it has to run before the lookup. The
    // scanMachine flag plays no part here; it governs the interface lists only.
    if (letter >= 'A' && letter <= 'Z') RecLearnVolumeLocked(s, letter);
    auto it = s.volumes.find(letter);
    if (it != s.volumes.end()) {
      h->volume = true;
      h->diskNumber = it->second;
      found = true;
    }
  } else {
    for (std::size_t i = 0; i < s.nodes.size() && !found; ++i) {
      const RecDeviceNode& n = s.nodes[i];
      // Compared without regard to case, because callers may change the case of a path they were
      // given. Interfaces no longer present cannot be opened.
      if (!n.ifacePath.empty() && !(n.machine && !n.present) && RecFold(n.ifacePath) == RecFold(p)) {
        h->node = static_cast<DEVINST>(i + 1);
        found = true;
      }
    }
  }
  if (!found) {
    delete h;
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Failure is INVALID_HANDLE_VALUE and not null, as with CreateFile.
    return INVALID_HANDLE_VALUE;
  }
  s.handles.insert(h);
  return h;
}

BOOL CloseDevice(HANDLE device) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  auto* h = static_cast<RecDeviceHandle*>(device);
  if (s.handles.erase(h) == 0) return RecFail(ERROR_INVALID_HANDLE);
  delete h;
  return TRUE;
}

// Answers the storage number request for disks and volumes and the USB requests for hubs. Each
// branch checks the buffer sizes before it reads or writes.
BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, LPDWORD returned) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  auto* h = static_cast<RecDeviceHandle*>(device);
  if (s.handles.count(h) == 0) return RecFail(ERROR_INVALID_HANDLE);
  // Cleared first, so a request that fails reports no bytes.
  if (returned != nullptr) *returned = 0;
  auto* o = static_cast<BYTE*>(out);
  const auto* i = static_cast<const BYTE*>(in);
  // Null for a handle opened by drive letter, since its node number is 0.
  RecDeviceNode* n = RecNode(s, h->node);
  if (code == IOCTL_STORAGE_GET_DEVICE_NUMBER) {
    // A volume counts as one whether it was opened by its letter or by its interface path.
    const bool volume = h->volume || (n != nullptr && n->volumeLetter != 0);
    const bool disk = volume || (n != nullptr && n->disk);
    if (!disk) return RecFail(ERROR_INVALID_FUNCTION);
    if (o == nullptr || outSize < 12) return RecFail(ERROR_INSUFFICIENT_BUFFER);
    RecPutDword(o, n != nullptr && n->deviceType != 0 ? n->deviceType : kRecFileDeviceDisk);
    // A letter handle has no node and brings its own number. In the other case the disk test above
    // has made sure that n is not null.
    RecPutDword(o + 4, h->volume ? h->diskNumber : n->diskNumber);
    // A volume answers partition 1; a whole disk answers its node's partition, which is 0 unless a
    // scan set it.
    RecPutDword(o + 8, volume ? 1 : n->partition);
    if (returned != nullptr) *returned = 12;
    return TRUE;
  }
  // The requests from here on are meant for hubs, so a node without ports is refused, as is any
  // volume handle.
  if (n == nullptr || n->hubPorts == 0) return RecFail(ERROR_INVALID_FUNCTION);
  if (code == IOCTL_USB_GET_NODE_INFORMATION) {
    if (o == nullptr || outSize < 76) return RecFail(ERROR_INSUFFICIENT_BUFFER);
    // The first four bytes stay zero, which is the node type of a hub; the hub descriptor follows
    // from byte 4.
    std::memset(o, 0, 76);
    o[4] = 9;     // descriptor length
    o[5] = 0x29;  // hub descriptor
    o[6] = static_cast<BYTE>(n->hubPorts);
    if (returned != nullptr) *returned = 76;
    return TRUE;
  }
  // The remaining requests all start with a 4-byte port number, counted from 1.
  if (i == nullptr || inSize < 4) return RecFail(ERROR_INVALID_PARAMETER);
  const DWORD port = RecGetDword(i);
  if (port == 0 || port > n->hubPorts) return RecFail(ERROR_INVALID_PARAMETER);
  auto at = n->ports.find(port);
  // Null for an empty port, which the cases below treat differently: the connection request
  // succeeds, the other two fail.
  RecDeviceNode* dev = at != n->ports.end() ? RecNode(s, at->second) : nullptr;
  switch (code) {
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
      if (o == nullptr || outSize < 35) return RecFail(ERROR_INSUFFICIENT_BUFFER);
      // For an empty port only the port number is written. The connection status then stays 0,
      // meaning no device, and the call succeeds so that a caller can walk all ports.
      std::memset(o, 0, 35);
      RecPutDword(o, port);
      if (dev != nullptr) {
        RecDescriptor(*dev, o + 4);
        RecPutDword(o + 31, 1);  // DeviceConnected
      }
      if (returned != nullptr) *returned = 35;
      return TRUE;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME: {
      if (dev == nullptr || dev->driverKey.empty()) return RecFail(ERROR_FILE_NOT_FOUND);
      // Two 4-byte fields, then the name in 16-bit units with its NUL: a key of "ab" needs 8 + 2 *
      // 3 = 14 bytes.
      const DWORD need = static_cast<DWORD>(8 + 2 * (dev->driverKey.size() + 1));
      if (o == nullptr || outSize < 8) return RecFail(ERROR_INSUFFICIENT_BUFFER);
      RecPutDword(o, port);
      RecPutDword(o + 4, need);
      // A buffer too small for the name is no error: the call succeeds and the length field tells
      // the caller how much to allocate for the next try.
      if (outSize < need) {
        // Leaves an empty name behind the header if there is room for its NUL.
        if (outSize >= 10) RecPutWord(o + 8, 0);
        if (returned != nullptr) *returned = outSize < 10 ? outSize : 10;
        return TRUE;
      }
      // Runs one step past the last character to write the NUL.
      for (std::size_t k = 0; k <= dev->driverKey.size(); ++k) {
        const char c = k < dev->driverKey.size() ? dev->driverKey[k] : '\0';
        // The cast to BYTE keeps a character above 0x7F from being sign-extended into the high
        // byte.
        RecPutWord(o + 8 + 2 * k, static_cast<BYTE>(c));
      }
      if (returned != nullptr) *returned = need;
      return TRUE;
    }
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
      if (dev == nullptr) return RecFail(ERROR_GEN_FAILURE);
      // The request header takes 12 bytes and is returned ahead of the 18-byte descriptor, so the
      // output needs 30.
      if (inSize < 12 || o == nullptr || outSize < 12 + 18) return RecFail(ERROR_INSUFFICIENT_BUFFER);
      // The setup packet starts at byte 4, which puts its value field at bytes 6 and 7. The high
      // byte is the descriptor type and the low byte its index, so 0x100 asks for device
      // descriptor 0, the only one offered.
      const WORD value = static_cast<WORD>(i[6] | i[7] << 8);
      if (value != 0x100) return RecFail(ERROR_GEN_FAILURE);
      // Callers may pass one buffer as both input and output, which memcpy does not allow.
      std::memmove(o, i, 12);
      RecDescriptor(*dev, o + 12);
      if (returned != nullptr) *returned = 12 + 18;
      return TRUE;
    }
    default:
      return RecFail(ERROR_INVALID_FUNCTION);
  }
}

// Adds the recorded volumes to the system's drives, one bit per letter: 'A' is bit 0, 'E' is bit
// 4.
DWORD LogicalDrives() {
  DWORD drives = GetLogicalDrives();
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  for (const auto& volume : s.volumes) {
    if (volume.first >= 'A' && volume.first <= 'Z') drives |= 1u << (volume.first - 'A');
  }
  return drives;
}

DWORD QueryDosDevice(LPCSTR deviceName, LPSTR targetPath, DWORD max) {
  std::string device;
  // The tests run left to right and stop at the first NUL, so a short name is not read past its
  // end.
  if (deviceName != nullptr && deviceName[0] != 0 && deviceName[1] == ':' && deviceName[2] == 0) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(deviceName[0])));
    RecState& s = SysRec();
    std::lock_guard g(s.lock);
    auto it = s.volumes.find(letter);
    // A letter on disk number 3 gives \Device\HarddiskVolume4. That is 23 characters, so the
    // buffer must hold 25.
    if (it != s.volumes.end()) device = "\\Device\\HarddiskVolume" + std::to_string(it->second + 1);
  }
  // Letters not in the table, and names of another form, go to the ordinary call. The lock was
  // released with the block above.
  if (device.empty()) return QueryDosDeviceA(deviceName, targetPath, max);
  // The text, its NUL and the list's NUL.
  const DWORD need = static_cast<DWORD>(device.size() + 2);
  if (targetPath == nullptr || max < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(targetPath, device.c_str(), device.size() + 1);
  targetPath[device.size() + 1] = 0;
  SetLastError(0);
  return need;
}

BOOL VolumeNameForMountPoint(LPCSTR mountPoint, LPSTR name, DWORD size) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  const std::string m = mountPoint != nullptr ? RecFold(mountPoint) : "";
  char letter = 0;
  if (m.size() == 3 && m[1] == ':' && m[2] == '\\') {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  } else {
    for (const RecDeviceNode& n : s.nodes) {
      if (n.volumeLetter != 0 && RecFold(n.ifacePath) + "\\" == m) letter = n.volumeLetter;
    }
  }
  // The letter is still 0 if neither form matched; the test below catches that as well as a letter
  // without a volume.
  auto it = s.volumes.find(letter);
  if (letter == 0 || it == s.volumes.end()) return RecFail(ERROR_FILE_NOT_FOUND);
  char text[64];
  // The name is made from the disk number and the letter, so it is the same on every call: E:
  // (0x45) on disk 3 gives \\?\Volume{00000003-0000-0000-0000-000000000045}\.
  std::snprintf(text, sizeof text, "\\\\?\\Volume{%08x-0000-0000-0000-%012x}\\", static_cast<unsigned>(it->second),
                static_cast<unsigned>(letter));
  const std::size_t need = std::strlen(text) + 1;
  if (name == nullptr || size < need) return RecFail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(name, text, need);
  return TRUE;
}

}  // namespace plat::devices

BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  auto* h = static_cast<RecDeviceHandle*>(device);
  // A null attributes pointer is reported with the same error as an unknown handle.
  if (s.handles.count(h) == 0 || attributes == nullptr) return static_cast<BOOLEAN>(RecFail(ERROR_INVALID_HANDLE));
  const RecDeviceNode* n = RecNode(s, h->node);
  // A machine's HID node answers for itself, whereas a preloaded one takes the numbers of the USB
  // device above it.
  const RecDeviceNode* usb = n != nullptr && n->hid ? (n->machine ? n : RecNode(s, n->parent)) : nullptr;
  if (usb == nullptr) return static_cast<BOOLEAN>(RecFail(ERROR_INVALID_FUNCTION));
  attributes->Size = sizeof *attributes;
  attributes->VendorID = usb->vendor;
  attributes->ProductID = usb->product;
  attributes->VersionNumber = usb->release;
  return TRUE;
}

// ---- firewall ----

namespace {

// The profile file named by QORHS_FIREWALL_FILE, or "".
std::string FirewallFile() {
  const char* path = std::getenv("QORHS_FIREWALL_FILE");
  return path != nullptr ? path : "";
}

// With a profile file, the recorder is reachable and starts from the file's
// state: a first line "on" or "off", then "authorized <program>" and
// "port <port>/<protocol> <name>" lines. A missing file is a profile with the
// firewall off. Read once, before the first answer.
void LoadFirewallFileLocked(RecState& s) {
  // The flag lasts for the whole process, so clearing the recorder's state does not make the file
  // be read again.
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  const std::string path = FirewallFile();
  if (path.empty()) return;
  s.firewallReachable = true;
  std::ifstream in(path);
  std::string line;
  // Only the exact text "on" switches the firewall on. With a missing or empty file no line is
  // read and the state stays as it was.
  if (std::getline(in, line)) s.firewallOn = line == "on";
  while (std::getline(in, line)) {
    // Programs are folded here because the lookups compare folded text. The 11 skips "authorized "
    // and the 5 below skips "port ", so "port 80/6 web" is kept as "80/6 web". Lines of another
    // form are ignored.
    if (line.rfind("authorized ", 0) == 0) s.authorized.push_back(RecFold(line.substr(11)));
    if (line.rfind("port ", 0) == 0) s.openPorts.push_back(line.substr(5));
  }
}

// Writes the profile back after a change (nothing without a file).
void SaveFirewallFileLocked(const RecState& s) {
  const std::string path = FirewallFile();
  if (path.empty()) return;
  // The file is rewritten as a whole from the state in memory, so lines the loader ignored are not
  // carried over, and program paths come out folded.
  std::ofstream out(path, std::ios::trunc);
  out << (s.firewallOn ? "on" : "off") << "\n";
  for (const std::string& a : s.authorized) out << "authorized " << a << "\n";
  for (const std::string& p : s.openPorts) out << "port " << p << "\n";
}

}  // namespace

namespace plat::firewall {

HRESULT GetEnabled(bool* enabled) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  LoadFirewallFileLocked(s);
  // Without a profile file or EnableFirewallRecorder, the firewall functions answer as if its
  // component were not registered. This is checked before the arguments.
  if (!s.firewallReachable) return REGDB_E_CLASSNOTREG;
  if (enabled == nullptr) return E_POINTER;
  *enabled = s.firewallOn;
  return S_OK;
}

HRESULT SetEnabled(bool enabled) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  LoadFirewallFileLocked(s);
  if (!s.firewallReachable) return REGDB_E_CLASSNOTREG;
  s.firewallOn = enabled;
  SaveFirewallFileLocked(s);
  return S_OK;
}

HRESULT IsAuthorized(const char* program, bool* authorized) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  LoadFirewallFileLocked(s);
  if (!s.firewallReachable) return REGDB_E_CLASSNOTREG;
  if (program == nullptr || authorized == nullptr) return E_POINTER;
  *authorized = std::find(s.authorized.begin(), s.authorized.end(), RecFold(program)) != s.authorized.end();
  return S_OK;
}

namespace {
// The trailing space ends the protocol number, so the key "80/6 " does not match an entry such as
// "80/60 web".
std::string PortKey(LONG port, LONG protocol) { return std::to_string(port) + "/" + std::to_string(protocol) + " "; }
}  // namespace

HRESULT IsPortOpen(LONG port, LONG protocol, bool* open) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  LoadFirewallFileLocked(s);
  if (!s.firewallReachable) return REGDB_E_CLASSNOTREG;
  if (open == nullptr) return E_POINTER;
  // Entries carry a name after the key, so only the start is compared; any name matches.
  const std::string key = PortKey(port, protocol);
  *open = std::any_of(s.openPorts.begin(), s.openPorts.end(),
                      [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
  return S_OK;
}

HRESULT OpenPort(LONG port, LONG protocol, const char* name) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  LoadFirewallFileLocked(s);
  if (!s.firewallReachable) return REGDB_E_CLASSNOTREG;
  if (port <= 0 || port > 65535) return E_INVALIDARG;
  // Entries are appended without looking for an equal one, so opening a port twice lists it twice.
  // The protocol is stored as given.
  s.openPorts.push_back(PortKey(port, protocol) + (name != nullptr ? name : ""));
  SaveFirewallFileLocked(s);
  return S_OK;
}

// Adds or removes a program. Asking for the state it already has changes nothing and still returns
// true; false means that the recorder is not reachable or the program is null.
bool RecordAuthorization(const char* program, bool add) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  LoadFirewallFileLocked(s);
  if (!s.firewallReachable || program == nullptr) return false;
  const std::string p = RecFold(program);
  auto it = std::find(s.authorized.begin(), s.authorized.end(), p);
  if (add && it == s.authorized.end()) s.authorized.push_back(p);
  if (!add && it != s.authorized.end()) s.authorized.erase(it);
  SaveFirewallFileLocked(s);
  return true;
}

}  // namespace plat::firewall

namespace plat {
void RegisterSystemRecorderExports() {
  // All exports share the FARPROC type, so whoever looks one up must cast it back to its real
  // signature before calling it.
  auto fn = [](auto* f) { return reinterpret_cast<FARPROC>(f); };
  RegisterModuleExport("ADVAPI32", "OpenSCManagerA", fn(&OpenSCManagerA));
  RegisterModuleExport("ADVAPI32", "OpenServiceA", fn(&OpenServiceA));
  RegisterModuleExport("ADVAPI32", "CreateServiceA", fn(&CreateServiceA));
  RegisterModuleExport("ADVAPI32", "DeleteService", fn(&DeleteService));
  RegisterModuleExport("ADVAPI32", "ControlService", fn(&ControlService));
  RegisterModuleExport("ADVAPI32", "StartServiceA", fn(&StartServiceA));
  RegisterModuleExport("ADVAPI32", "QueryServiceStatus", fn(&QueryServiceStatus));
  RegisterModuleExport("ADVAPI32", "CloseServiceHandle", fn(&CloseServiceHandle));
  RegisterModuleExport("SETUPAPI", "CM_Get_Parent", fn(&CM_Get_Parent));
  RegisterModuleExport("SETUPAPI", "CM_Get_Device_IDA", fn(&CM_Get_Device_IDA));
  // The export name is the Windows one and differs from the function's name here.
  RegisterModuleExport("KERNEL32", "GetVolumeNameForVolumeMountPointA", fn(&devices::VolumeNameForMountPoint));
}
}  // namespace plat

// ---- test hooks ----

namespace plat::testing {

// Keeps the machine's real devices out of the interface lists, so a test sees what it preloads.
// The recorder's state is shared by the process, so two of these objects alive at once would work
// on the same records.
ScopedSystemRecorders::ScopedSystemRecorders() {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  s.scanMachine = false;
}

void ScopedSystemRecorders::ScanMachineDevices(bool scan) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  s.scanMachine = scan;
}

// Puts the shared state back to empty and frees the handles and sets still open. A handle kept
// beyond this point is unknown to the recorder, so closing it fails with an error. Device numbers
// start again at 1.
ScopedSystemRecorders::~ScopedSystemRecorders() {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  s.services.clear();
  s.acceptCreation = false;
  for (ScHandleRecord* h : s.scHandles) delete h;
  s.scHandles.clear();
  s.calls.clear();
  s.firewallReachable = false;
  s.firewallOn = false;
  s.authorized.clear();
  s.openPorts.clear();
  s.nodes.clear();
  s.volumes.clear();
  s.machineAsked.clear();
  s.scanMachine = true;
  for (RecDeviceSet* d : s.sets) delete d;
  s.sets.clear();
  for (RecDeviceHandle* h : s.handles) delete h;
  s.handles.clear();
}

// Replaces a record of the same name, which also clears a mark for deletion. The name is kept as
// spelled here, although lookups ignore case.
void ScopedSystemRecorders::PreloadService(const std::string& name, bool running) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  s.services[RecFold(name)] = RecServiceRecord{name, running ? SERVICE_RUNNING : SERVICE_STOPPED, false};
}

void ScopedSystemRecorders::AcceptServiceCreation(bool accept) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  s.acceptCreation = accept;
}

std::vector<ServiceCall> ScopedSystemRecorders::ServiceCalls() const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  // A copy made under the lock, so the caller can read it while further calls are logged.
  return s.calls;
}

DWORD ScopedSystemRecorders::ServiceState(const std::string& name) const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  auto it = s.services.find(RecFold(name));
  // 0 stands for an unknown service; it cannot be mistaken for a state, since SERVICE_STOPPED is
  // 1.
  return it == s.services.end() ? 0 : it->second.state;
}

// Counts manager handles as well as service handles, so 0 means that the tested code closed
// everything it opened.
std::size_t ScopedSystemRecorders::OpenServiceHandles() const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  return s.scHandles.size();
}

// Makes the recorder reachable without a profile file. If one is named and not read yet, the first
// firewall call still loads it, and its first line then replaces the state set here.
void ScopedSystemRecorders::EnableFirewallRecorder(bool firewallOn) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  s.firewallReachable = true;
  s.firewallOn = firewallOn;
}

bool ScopedSystemRecorders::FirewallOn() const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  return s.firewallOn;
}

// The paths come back in folded form, so a test has to compare with lower-case text.
std::vector<std::string> ScopedSystemRecorders::AuthorizedPrograms() const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  return s.authorized;
}

std::vector<std::string> ScopedSystemRecorders::OpenPorts() const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  return s.openPorts;
}

void ScopedSystemRecorders::PreloadDevice(const PreloadedUsbDevice& device) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  RecAddUsbDeviceLocked(s, device);
}

// Adds a disk that is not on USB: its only ancestor is a PCI controller, so a climb from it with
// CM_Get_Parent meets no USB device. All disks preloaded this way share that controller.
void ScopedSystemRecorders::PreloadFixedDisk(const PreloadedFixedDisk& disk) {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  const DEVINST controller = RecFindOrAddNode(s, "PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA");
  const DEVINST node = RecFindOrAddNode(s, "SCSI\\DISK&VEN_ATA\\" + std::to_string(disk.diskNumber));
  // Fetched after both nodes exist, as adding either could move the other.
  RecDeviceNode* k = RecNode(s, node);
  k->parent = controller;
  k->disk = true;
  k->diskNumber = disk.diskNumber;
  k->iface = GUID_DEVINTERFACE_DISK;
  k->ifacePath = "\\\\?\\scsi#disk#" + std::to_string(disk.diskNumber) + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  RecAddVolume(s, node, disk.driveLetter, disk.diskNumber);
}

// Device sets and device handles together, so 0 means that the tested code released both kinds.
std::size_t ScopedSystemRecorders::OpenDeviceObjects() const {
  RecState& s = SysRec();
  std::lock_guard g(s.lock);
  return s.sets.size() + s.handles.size();
}

}  // namespace plat::testing
