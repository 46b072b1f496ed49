// Device interfaces read from the kernel's device tree (see sysfs_devices.h).
#include "platform/sys/sysfs_devices.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace plat::sysfs {
namespace {

constexpr DWORD kFileDeviceCdRom = 2;
constexpr DWORD kFileDeviceDisk = 7;
constexpr DWORD kRemovable = 0x4;  // CM_DEVCAP_REMOVABLE

// The interface classes the kernel shows, and where.
enum class Source { kDisk, kPartition, kCdRom, kFloppy, kTape, kChanger, kStoragePort, kComPort, kHid };

// One row ties an interface GUID to its place in the kernel's tree. ClassInterfaces looks rows up
// by GUID, EventInterface by source; both build the id from prefix and name, so a device found by
// a scan and one reported by an event get the same id.
struct ClassEntry {
  GUID iface;
  Source source;
  const char* prefix;      // of the instance id
  const char* setupClass;  // the setup class of its devices
};

const ClassEntry kClasses[] = {
    {{0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kDisk, "DISK",
     "{4d36e967-e325-11ce-bfc1-08002be10318}"},
    {{0x53f5630a, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kPartition, "PARTITION",
     "{4d36e967-e325-11ce-bfc1-08002be10318}"},
    {{0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kCdRom, "CDROM",
     "{4d36e965-e325-11ce-bfc1-08002be10318}"},
    {{0x53f56311, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kFloppy, "FLOPPY",
     "{4d36e980-e325-11ce-bfc1-08002be10318}"},
    {{0x53f5630b, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kTape, "TAPE",
     "{6d807884-7d21-11cf-801c-08002be10318}"},
    {{0x53f56310, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kChanger, "CHANGER",
     "{ce5939ae-ebde-11d0-b181-0000f8753ec4}"},
    {{0x2accfe60, 0xc130, 0x11d2, {0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Source::kStoragePort, "SCSIHOST",
     "{4d36e97b-e325-11ce-bfc1-08002be10318}"},
    {{0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}}, Source::kComPort, "SERIAL",
     "{4d36e978-e325-11ce-bfc1-08002be10318}"},
    {{0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}}, Source::kHid, "HID",
     "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}"},
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Without a slash, rfind gives npos, which wraps to 0 after the addition, and the whole text is
// returned.
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string Up(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Class entries in sysfs are links; resolving them gives the folder in the device tree, whose
// parents are the parent devices. "" means the path could not be resolved.
std::string Real(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The entry names of a folder, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // The system lists a folder in no fixed order, and disk numbers are positions in this list. The
  // order is by text, so "sdaa" stands between "sda" and "sdb".
  std::sort(out.begin(), out.end());
  return out;
}

// At most seven digits, so the std::stoul calls behind this test neither throw nor exceed a DWORD.
bool Digits(const std::string& text) {
  return !text.empty() && text.size() < 8 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A value of the device's uevent file ("DEVNAME=sda"); "" when missing.
std::string UeventValue(const std::string& dir, const std::string& key) {
  std::ifstream in(dir + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    // The "=" belongs to the comparison, so that a longer key with the same start does not match.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The USB version attribute (" 2.00", "3.10") as BCD (0x0200, 0x0310).
WORD UsbVersion(const std::string& path) {
  const std::string text = Attribute(path);
  unsigned major = 0, minor = 0;
  if (std::sscanf(text.c_str(), "%2u.%2u", &major, &minor) != 2) return 0;
  // Each decimal digit gets four bits. "3.10" reads as 3 and 10, giving 0x0300 from the major part
  // and 0x0010 from the minor.
  return static_cast<WORD>(((major / 10) << 12) | ((major % 10) << 8) | ((minor / 10) << 4) | (minor % 10));
}

// The devices above a device folder, the parent first: the bus devices
// that have a subsystem; once a USB device is met only USB devices follow,
// and the devices between the interface and its USB device are left out
// (its USB device is its parent, as on a USB storage or HID device).
std::vector<Ancestor> Ancestors(const std::string& deviceDir, const std::string& devicesTop) {
  std::vector<Ancestor> out;
  bool usbSeen = false;
  // Climbs one folder at a time until the top of the device tree, with at most eight results.
  for (std::string dir = Up(deviceDir); dir.size() > devicesTop.size() && out.size() < 8; dir = Up(dir)) {
    if (IsUsbDevice(dir)) {
      Ancestor a;
      if (!ReadUsbDevice(dir, &a)) break;
      // For a disk on a USB stick the SCSI levels were collected on the way up; meeting the USB
      // device drops them, so the stick comes first and its hubs follow.
      if (!usbSeen) out.clear();
      usbSeen = true;
      out.push_back(a);
      continue;
    }
    // The first level above the USB root hub, usually its PCI controller, ends the list.
    if (usbSeen) break;
    const std::string subsystem = Real(dir + "/subsystem");
    // A folder without a subsystem, such as "block", just groups others and is no device.
    if (subsystem.empty()) continue;
    std::string kind = Base(subsystem);
    if (kind == "usb") continue;  // a USB interface: its device follows
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Ancestor a;
    a.instanceId = kind + "\\" + Base(dir);
    out.push_back(a);
  }
  return out;
}

// The folders of a class's present interfaces: (name, device folder).
std::vector<std::pair<std::string, std::string>> Entries(const std::string& root, Source source) {
  std::vector<std::pair<std::string, std::string>> out;
  // Runs through a class folder in name order and keeps the entries whose link resolves and which
  // pass the given test.
  auto take = [&](const std::string& classDir, auto&& keep) {
    for (const std::string& name : Names(classDir)) {
      const std::string dir = Real(classDir + "/" + name);
      if (!dir.empty() && keep(name, dir)) out.emplace_back(name, dir);
    }
  };
  const std::string block = root + "/class/block";
  auto wholeDisk = [](const std::string& dir) {
    // A partition has a "partition" file. Size 0 means nothing to read, as with an empty card
    // reader or an unused loop device.
    return !Exists(dir + "/partition") && Attribute(dir + "/size") != "0" && !Attribute(dir + "/size").empty();
  };
  switch (source) {
    case Source::kDisk:
      take(block, [&](const std::string& n, const std::string& d) {
        // Optical and floppy drives are block devices too, but have classes of their own. rfind
        // with position 0 is a test for a prefix.
        return n.rfind("sr", 0) != 0 && n.rfind("fd", 0) != 0 && wholeDisk(d);
      });
      break;
    case Source::kPartition:
      take(block, [](const std::string&, const std::string& d) { return Exists(d + "/partition"); });
      break;
    case Source::kCdRom:
      take(block, [](const std::string& n, const std::string&) { return n.rfind("sr", 0) == 0; });
      break;
    case Source::kFloppy:
      take(block, [](const std::string& n, const std::string&) { return n.rfind("fd", 0) == 0; });
      break;
    case Source::kTape:
      // "st0" rewinds; "nst0" and the mode variants ("st0a") are the same drive.
      take(root + "/class/scsi_tape",
           [](const std::string& n, const std::string&) { return n.rfind("st", 0) == 0 && Digits(n.substr(2)); });
      break;
    case Source::kChanger:
      take(root + "/class/scsi_changer", [](const std::string&, const std::string&) { return true; });
      break;
    case Source::kStoragePort:
      take(root + "/class/scsi_host", [](const std::string&, const std::string&) { return true; });
      break;
    case Source::kComPort:
      // Terminals of a device; serial ports without a UART behind them
      // (type 0) are placeholders.
      take(root + "/class/tty", [](const std::string&, const std::string& d) {
        return Exists(d + "/device") && (!Exists(d + "/type") || Attribute(d + "/type") != "0");
      });
      break;
    case Source::kHid:
      take(root + "/bus/hid/devices", [](const std::string&, const std::string&) { return true; });
      break;
  }
  return out;
}

}  // namespace

std::string Root() {
  // Read again on each call, so a change of the variable takes effect at once. An empty value
  // counts as unset.
  const char* root = std::getenv("QORHS_SYSFS_ROOT");
  return root != nullptr && *root != 0 ? root : "/sys";
}

// Gives the first line without surrounding blanks. A missing file and an empty one both give "",
// so callers that need the difference must test with Exists.
std::string Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// One to four hex digits are accepted, which always fit a WORD and keep std::stoul from throwing.
// On failure *out is untouched, so a default set before the call survives.
bool Hex(const std::string& path, WORD* out) {
  const std::string text = Attribute(path);
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *out = static_cast<WORD>(std::stoul(text, nullptr, 16));
  return true;
}

// Separates a USB device from its interfaces, whose folders lie inside the device's folder and
// lack these files.
bool IsUsbDevice(const std::string& dir) { return Exists(dir + "/idVendor") && Exists(dir + "/busnum"); }

// Fills *out step by step, so on false it may be half written and must be dropped, as Ancestors
// does.
bool ReadUsbDevice(const std::string& dir, Ancestor* out) {
  if (!IsUsbDevice(dir) || !Hex(dir + "/idVendor", &out->vendor) || !Hex(dir + "/idProduct", &out->product))
    return false;
  out->usb = true;
  // The result is ignored on purpose: without a readable bcdDevice the release keeps its earlier
  // value and the device still counts.
  Hex(dir + "/bcdDevice", &out->release);
  out->usbVersion = UsbVersion(dir + "/version");
  const std::string name = Base(dir);
  // Root hubs are named "usb1", "usb2" and hang on no hub port, so "usb1" becomes "USB\ROOT_HUB\1"
  // with port 0.
  if (name.rfind("usb", 0) == 0) {
    out->instanceId = "USB\\ROOT_HUB\\" + name.substr(3);
    out->port = 0;
  } else {
    // A device's name is "<bus>-<port>[.<port>...]"; its port on its hub is the last.
    const size_t mark = name.find_last_of("-.");
    // In "1-2.4" the last mark is the dot, so the port is 4; in "1-2" it is 2. The length test
    // allows up to three digits.
    if (mark == std::string::npos || !Digits(name.substr(mark + 1)) || name.size() - mark > 4) return false;
    out->port = static_cast<DWORD>(std::stoul(name.substr(mark + 1)));
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\", static_cast<unsigned>(out->vendor),
                  static_cast<unsigned>(out->product));
    // The kernel's name takes the place of a serial number, so two equal devices on different
    // ports get different ids, such as "USB\VID_1234&PID_ABCD\1-2" and the same with "1-3".
    out->instanceId = id + name;
  }
  const std::string ports = Attribute(dir + "/maxchild");
  // A missing or unreadable count becomes 0 ports.
  out->hubPorts = Digits(ports) && ports.size() < 4 ? static_cast<DWORD>(std::stoul(ports)) : 0;
  out->driverKey =
      "{36fc9e60-c465-11cf-8056-444553540000}\\" + Attribute(dir + "/busnum") + "-" + Attribute(dir + "/devnum");
  return true;
}

// Builds the device path in the Windows form: "DISK\sda" becomes "\\?\disk#sda#{guid}".
// Backslashes inside the id turn into "#", since they would otherwise read as path separators.
std::string InterfacePath(const std::string& instanceId, const GUID& iface) {
  std::string path = instanceId;
  for (char& c : path) {
    if (c == '\\') c = '#';
    else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  char guid[48];
  std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(iface.Data1), iface.Data2, iface.Data3, iface.Data4[0], iface.Data4[1],
                iface.Data4[2], iface.Data4[3], iface.Data4[4], iface.Data4[5], iface.Data4[6], iface.Data4[7]);
  return "\\\\?\\" + path + "#" + guid;
}

// Names the interface and the instance id that a kernel event is about, or returns false when it
// concerns none. The outputs count only after true, since *iface may already be set when a later
// test fails.
bool EventInterface(const Event& e, GUID* iface, std::string* instanceId) {
  static const GUID kNet = {0xcac88484, 0x7515, 0x4c03, {0x82, 0xe6, 0x71, 0xa8, 0x7a, 0xba, 0xc3, 0x61}};
  static const GUID kUsbDevice = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};
  if (e.name.empty()) return false;
  auto listed = [&](Source source) {
    for (const ClassEntry& c : kClasses) {
      if (c.source != source) continue;
      *iface = c.iface;
      *instanceId = std::string(c.prefix) + "\\" + e.name;
      return true;
    }
    return false;
  };
  if (e.subsystem == "block") {
    if (e.devtype == "partition") return listed(Source::kPartition);
    if (e.devtype != "disk") return false;
    // The kernel gives optical and floppy drives the devtype "disk" as well, so their name
    // prefixes are tested before the general case.
    if (e.name.rfind("sr", 0) == 0) return listed(Source::kCdRom);
    if (e.name.rfind("fd", 0) == 0) return listed(Source::kFloppy);
    return listed(Source::kDisk);
  }
  // Terminals of a device; virtual ones (consoles, pseudo-terminals) are none.
  if (e.subsystem == "tty") return e.devpath.rfind("/devices/virtual/", 0) != 0 && listed(Source::kComPort);
  if (e.subsystem == "hid") return listed(Source::kHid);
  if (e.subsystem == "scsi_host") return listed(Source::kStoragePort);
  if (e.subsystem == "scsi_changer") return listed(Source::kChanger);
  if (e.subsystem == "scsi_tape") return e.name.rfind("st", 0) == 0 && Digits(e.name.substr(2)) && listed(Source::kTape);
  // This GUID has no row in kClasses, so network devices are found through events while
  // ClassInterfaces lists nothing for them. The same holds for USB devices below.
  if (e.subsystem == "net") {
    *iface = kNet;
    *instanceId = "NET\\" + e.name;
    return true;
  }
  // The usb subsystem also reports interfaces, with another devtype; the test lets one event per
  // device through.
  if (e.subsystem == "usb" && e.devtype == "usb_device") {
    unsigned vendor = 0, product = 0;
    *iface = kUsbDevice;
    if (e.name.rfind("usb", 0) == 0) {
      *instanceId = "USB\\ROOT_HUB\\" + e.name.substr(3);
      return true;
    }
    // The event writes vendor and product in hex without leading zeros. "12a/b/100" is padded to
    // VID_012A and PID_000B below, the same form ReadUsbDevice makes from the attribute files.
    if (std::sscanf(e.product.c_str(), "%x/%x/", &vendor, &product) != 2) return false;
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\", vendor & 0xFFFFu, product & 0xFFFFu);
    *instanceId = id + e.name;
    return true;
  }
  return false;
}

// Lists the present interfaces of one class by reading the tree anew on each call. An unknown GUID
// or an unreadable tree gives an empty list, not an error.
std::vector<Interface> ClassInterfaces(const GUID& iface) {
  const ClassEntry* entry = nullptr;
  for (const ClassEntry& c : kClasses) {
    if (c.iface == iface) entry = &c;
  }
  std::vector<Interface> out;
  if (entry == nullptr) return out;
  const std::string root = Root();
  // Resolved like the device folders, so that the prefix test and the climb in Ancestors compare
  // paths of the same form.
  const std::string top = Real(root + "/devices");
  if (top.empty()) return out;
  // Disk numbers follow the whole disks' names, as the storage stack counts them.
  std::vector<std::string> disks;
  if (entry->source == Source::kDisk || entry->source == Source::kPartition) {
    // A disk's number is its position here: with sda and sdb present, sdb gets 1. A partition
    // needs the list too, because it carries the number of its disk.
    for (const auto& [name, dir] : Entries(root, Source::kDisk)) disks.push_back(name);
  }
  DWORD cdroms = 0;
  for (const auto& [name, dir] : Entries(root, entry->source)) {
    // Drops entries that resolve to a place outside the device tree. The added slash keeps a
    // folder whose name merely starts like the top from matching.
    if (dir.compare(0, top.size() + 1, top + "/") != 0) continue;
    Interface i;
    i.instanceId = std::string(entry->prefix) + "\\" + name;
    i.setupClass = entry->setupClass;
    i.ancestors = Ancestors(dir, top);
    std::string alias = Attribute(dir + "/modalias");
    // Some classes have the alias on the hardware device behind the entry and not on the entry
    // itself. If neither has one, the instance id stands in.
    if (alias.empty()) alias = Attribute(dir + "/device/modalias");
    i.hardwareId = alias.empty() ? i.instanceId : alias;
    const std::string node = UeventValue(dir, "DEVNAME");
    if (!node.empty()) i.objectName = "/dev/" + node;
    switch (entry->source) {
      case Source::kDisk:
      case Source::kFloppy:
        i.deviceType = kFileDeviceDisk;
        i.deviceNumber = static_cast<DWORD>(std::find(disks.begin(), disks.end(), name) - disks.begin());
        if (Attribute(dir + "/removable") == "1") i.capabilities |= kRemovable;
        break;
      case Source::kPartition: {
        // The kernel puts a partition's folder inside that of its disk, so for ".../sda/sda1" the
        // parent's name is "sda". The removable flag is read from the disk for the same reason.
        const std::string disk = Base(Up(dir));
        const std::string number = Attribute(dir + "/partition");
        i.deviceType = kFileDeviceDisk;
        i.deviceNumber = static_cast<DWORD>(std::find(disks.begin(), disks.end(), disk) - disks.begin());
        i.partition = Digits(number) ? static_cast<DWORD>(std::stoul(number)) : 0;
        if (Attribute(Up(dir) + "/removable") == "1") i.capabilities |= kRemovable;
        break;
      }
      case Source::kCdRom:
        i.deviceType = kFileDeviceCdRom;
        // Optical drives are counted apart from disks, from 0 in name order.
        i.deviceNumber = cdroms++;
        i.capabilities |= kRemovable;
        break;
      case Source::kHid: {
        unsigned bus = 0, vendor = 0, product = 0;
        // A name such as "0003:1234:ABCD.0001" holds bus, vendor and product in hex. With any
        // other form the entry is left out, as continue goes on with the outer loop.
        if (std::sscanf(name.c_str(), "%4x:%4x:%4x", &bus, &vendor, &product) != 3) continue;
        i.hid = true;
        i.vendor = static_cast<WORD>(vendor);
        i.product = static_cast<WORD>(product);
        // The HID folder has no release number of its own here, so it comes from the nearest USB
        // ancestor; other buses leave the default.
        if (!i.ancestors.empty() && i.ancestors.front().usb) i.version = i.ancestors.front().release;
        // The kernel puts the raw node's name in this folder, so "hidraw0" gives "/dev/hidraw0".
        // Without one the object name is empty.
        const std::vector<std::string> raw = Names(dir + "/hidraw");
        i.objectName = raw.empty() ? std::string() : "/dev/" + raw.front();
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(i));
  }
  return out;
}

// Gives the id of the whole disk, also for a partition's folder: ".../block/sda/sda1" leaves
// "sda/sda1" after the mark, and cutting at the slash yields "DISK\sda". A path without "/block/"
// gives "".
std::string DiskInstanceId(const std::string& blockDir) {
  const size_t at = blockDir.rfind("/block/");
  if (at == std::string::npos) return "";
  const std::string rest = blockDir.substr(at + 7);
  const std::string disk = rest.substr(0, rest.find('/'));
  if (disk.empty()) return "";
  for (const ClassEntry& c : kClasses) {
    // The prefix comes from the table, so the result equals the instance id that ClassInterfaces
    // gives the same disk.
    if (c.source == Source::kDisk) return std::string(c.prefix) + "\\" + disk;
  }
  return "";
}

}  // namespace plat::sysfs
