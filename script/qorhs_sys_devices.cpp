// Device-interface queries of the system group (see qorhs_sys_devices.h).
#include "script/qorhs_sys_devices.h"

#include "core/sysprobe.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "services/usb_devices.h"

#include <plat/errors.h>
#include <plat/process.h>
#include <plat/sysrec.h>
#include <plat/volume.h>

#include <cstdio>
#include <map>
#include <vector>

namespace {
namespace qorhs_sys_devices {

// Lists the attached devices of one interface class for a page script, one text per device
// interface. QORHSInvokeDeviceQueries finds the kQueries row of the called id, and RunQuery
// enumerates that row's class, fills a QORDeviceEntry from the setup API and the device tree, and
// has QORFormatDeviceEntry turn it into text. HID and volume rows then append fields of their own.
// A device that fails a required step is skipped and the enumeration goes on. The answer is a list
// that starts with 0, or just kNotFound when nothing was listed.
constexpr LONG kNotFound = 104;
constexpr DWORD kHardwareId = 0x01;    // SPDRP_HARDWAREID (REG_MULTI_SZ)
constexpr DWORD kClassGuid = 0x08;     // SPDRP_CLASSGUID
constexpr DWORD kObjectName = 0x0E;    // SPDRP_PHYSICAL_DEVICE_OBJECT_NAME
constexpr DWORD kCapabilities = 0x0F;  // SPDRP_CAPABILITIES (REG_DWORD)
// The USB hub interface class, in the form that ends a device interface path; HubPath appends it
// to a hub's instance id.
constexpr char kHubClass[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Selects the extra work in RunQuery: all but kOther try to replace the hardware id with a USB
// location, and kHid and kVolume also filter devices and append fields.
enum class Kind { kHid, kDisk, kVolume, kOther };

// One script member: the id it is called by, the name it is registered under, the interface class
// it enumerates and the kind of extra work.
struct Query {
  DISPID id;
  const char16_t* name;
  GUID guid;
  Kind kind;
};
// Both registration and dispatch walk this table, so a row is all a new query needs. Ids must be
// unique, because dispatch stops at the first match.
const Query kQueries[] = {
    {22000, u"QORQueryHIDevices", {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}},
     Kind::kHid},
    {22001, u"QORQueryDiskDevices", {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},
     Kind::kDisk},
    {22002, u"QORQueryCDROMDevices", {0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},
     Kind::kOther},
    {22003, u"QORQueryPartitionDevices",
     {0x53f5630a, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Kind::kOther},
    {22004, u"QORQueryTapeDevices", {0x53f5630b, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},
     Kind::kOther},
    {22005, u"QORQueryWriteOnceDevices",
     {0x53f5630c, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Kind::kOther},
    {22006, u"QORQueryVolumeDevices", {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},
     Kind::kVolume},
    {22007, u"QORQueryMediumChangerDevices",
     {0x53f56310, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Kind::kOther},
    {22008, u"QORQueryFloppyDevices", {0x53f56311, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},
     Kind::kOther},
    {22009, u"QORQueryCDChangerDevices",
     {0x53f56312, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Kind::kOther},
    {22010, u"QORQueryStoragePortDevices",
     {0x2accfe60, 0xc130, 0x11d2, {0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}}, Kind::kOther},
    {22011, u"QORQueryCOMPortDevices", {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}},
     Kind::kOther},
};

using GetParentFn = CONFIGRET (*)(DEVINST*, DEVINST, ULONG);
using GetDeviceIdFn = CONFIGRET (*)(DEVINST, LPSTR, ULONG, ULONG);
using VolumeNameFn = BOOL (*)(LPCSTR, LPSTR, DWORD);

std::string Cut(std::string text) {
  if (text.size() > kQORDeviceFieldChars) text.resize(kQORDeviceFieldChars);
  return text;
}

// A device list of one interface class, destroyed at the end of the scope.
class InterfaceList {
 public:
  // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class rather than a setup class,
  // and DIGCF_PRESENT leaves out devices that are not attached.
  explicit InterfaceList(const GUID* guid)
      : set_(SetupDiGetClassDevsA(guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~InterfaceList() {
    if (get() != nullptr) SetupDiDestroyDeviceInfoList(set_);
  }
  // The destructor frees the set, so a copy would free it a second time.
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;
  // Turns the API's INVALID_HANDLE_VALUE into null, so the destructor and RunQuery test for one
  // failure value.
  HDEVINFO get() const { return set_ != INVALID_HANDLE_VALUE ? set_ : nullptr; }

 private:
  HDEVINFO set_;
};

// A text property (the first text of a list); "" when it cannot be read.
std::string TextProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
  BYTE buffer[1024] = {};
  DWORD type = 0;
  // Two bytes of the zeroed buffer are withheld from the call, so the text stays terminated even
  // when the registry value is not. A list such as "A", "B" ends at its first NUL and gives "A"; a
  // value over 1022 bytes fails the call and gives "".
  if (!SetupDiGetDeviceRegistryPropertyA(set, data, property, &type, buffer, sizeof buffer - 2, nullptr)) return {};
  return std::string(reinterpret_cast<const char*>(buffer));
}

// A property that cannot be read gives 0, which the caller cannot tell from a stored 0.
DWORD NumberProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
  BYTE buffer[4] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, data, property, &type, buffer, sizeof buffer, nullptr)) return 0;
  // The lowest byte comes first: 10 02 00 00 gives 0x0210, which is 528.
  return static_cast<DWORD>(buffer[0]) | static_cast<DWORD>(buffer[1]) << 8 | static_cast<DWORD>(buffer[2]) << 16 |
         static_cast<DWORD>(buffer[3]) << 24;
}

// The parent, grandparent and great-grandparent instance ids ("" where the
// walk ends or the system lacks the configuration manager).
void Ancestors(DEVINST node, std::string ids[3]) {
  const auto getParent = reinterpret_cast<GetParentFn>(GetDynamicAPI("CM_Get_Parent"));
  const auto getId = reinterpret_cast<GetDeviceIdFn>(GetDynamicAPI("CM_Get_Device_IDA"));
  if (getParent == nullptr || getId == nullptr) return;
  // Each parent found becomes the node of the next round. The walk stops at the first failure, so
  // the filled ids have no gap between them; the caller passes empty strings, which stay empty
  // from there on.
  for (int i = 0; i < 3; ++i) {
    DEVINST parent = 0;
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (getParent(&parent, node, 0) != CR_SUCCESS || getId(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return;
    id[MAX_DEVICE_ID_LEN] = '\0';
    ids[i] = id;
    node = parent;
  }
}

// Builds a device path from an instance id: USB\ROOT_HUB30\4&1 becomes \\.\USB#ROOT_HUB30#4&1
// followed by kHubClass.
std::string HubPath(const std::string& hubId) {
  std::string path = "\\\\.\\" + hubId;
  for (std::size_t i = 4; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '#';
  }
  return path + kHubClass;
}

// "<hub path>\<port>" of the device when it hangs on a USB hub; "" otherwise.
std::string UsbLocation(const std::string ids[3]) {
  // Tries the parent as a device on the grandparent hub, then the grandparent on the
  // great-grandparent hub. A USB disk matches in the first round; one function of a composite
  // device has the composite node in between and matches in the second.
  for (int i = 0; i < 2; ++i) {
    if (ids[i].empty() || ids[i + 1].empty()) continue;
    const std::string hub = HubPath(ids[i + 1]);
    UsbDeviceInfo info{};
    if (FindUSBDeviceOnHub(&info, ids[i].c_str(), hub.c_str())) {
      info.hubPath[sizeof info.hubPath - 1] = '\0';
      return std::string(info.hubPath) + "\\" + std::to_string(info.port);
    }
  }
  return {};
}

// Volume names ("\\?\Volume{...}\") of the drive letters' roots.
std::map<std::string, char> VolumeLetters() {
  std::map<std::string, char> out;
  const auto volumeName = reinterpret_cast<VolumeNameFn>(GetDynamicAPI("GetVolumeNameForVolumeMountPointA"));
  if (volumeName == nullptr) return out;
  const DWORD drives = plat::devices::LogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A: a mask of 12 (binary 1100) selects C and D.
    if (!(drives & (1u << i))) continue;
    const char root[4] = {static_cast<char>('A' + i), ':', '\\', '\0'};
    char name[MAX_PATH + 1] = {};
    // Keyed by volume name, because RunQuery starts from a volume and needs its letter. If two
    // letters give the same name, emplace keeps the first.
    if (volumeName(root, name, MAX_PATH)) out.emplace(name, root[0]);
  }
  return out;
}

HRESULT RunQuery(const Query& query, VARIANT* result) {
  JSARRAY list;
  // The success code goes in before any device is known; it is taken out again below when nothing
  // gets listed.
  QORArgListAddInt(&list, 0, QORARG_END);
  LONG listed = 0;
  InterfaceList devices(&query.guid);
  std::map<std::string, char> letters;
  bool lettersRead = false;
  // A set that could not be created ends the loop at once and so reads as nothing found. The
  // counter also advances for skipped devices, so the index in the entries can have gaps.
  for (DWORD i = 0; devices.get() != nullptr; ++i) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(devices.get(), nullptr, &query.guid, i, &iface)) break;
    DWORD need = 0;
    // Asks for the size only. This call is expected to fail with a too small buffer, so what
    // counts is the value left in need.
    SetupDiGetDeviceInterfaceDetailA(devices.get(), &iface, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 65536) continue;
    // The extra zero byte keeps the path terminated.
    std::vector<BYTE> block(need + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
    // The API wants the size of the fixed structure here, not that of the whole block.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiGetDeviceInterfaceDetailA(devices.get(), &iface, detail, need, nullptr, &data)) continue;

    QORDeviceEntry entry;
    entry.index = i;
    entry.path = detail->DevicePath;
    entry.storageNumber = static_cast<DWORD>(GetStorageDeviceNumber(entry.path.c_str()));
    std::string ids[3];
    Ancestors(data.DevInst, ids);
    entry.parentId = ids[0];
    char instance[MAX_DEVICE_ID_LEN + 1] = {};
    if (SetupDiGetDeviceInstanceIdA(devices.get(), &data, instance, MAX_DEVICE_ID_LEN, nullptr)) {
      entry.instanceId = instance;
    }
    entry.hardwareId = TextProperty(devices.get(), &data, kHardwareId);
    if (query.kind != Kind::kOther) {
      const std::string location = UsbLocation(ids);
      // The location takes the place of the hardware id; a device that is not found on a USB hub
      // keeps its hardware id.
      if (!location.empty()) entry.hardwareId = location;
    }
    entry.objectName = TextProperty(devices.get(), &data, kObjectName);
    entry.classGuid = TextProperty(devices.get(), &data, kClassGuid);
    entry.capabilities = NumberProperty(devices.get(), &data, kCapabilities);
    std::string text = QORFormatDeviceEntry(entry);

    if (query.kind == Kind::kHid) {
      // Only devices that open and give their attributes are listed.
      HANDLE device = plat::devices::OpenDevice(entry.path.c_str());
      if (device == INVALID_HANDLE_VALUE || device == nullptr) continue;
      HIDD_ATTRIBUTES a{};
      a.Size = sizeof a;
      const bool answered = HidD_GetAttributes(device, &a) != 0;
      // Closed before the answer is tested, so the skip below leaves no open handle.
      plat::devices::CloseDevice(device);
      if (!answered) continue;
      char extra[48];
      std::snprintf(extra, sizeof extra, ", %u, %u, %u", static_cast<unsigned>(a.VendorID),
                    static_cast<unsigned>(a.ProductID), static_cast<unsigned>(a.VersionNumber));
      text += extra;
    } else if (query.kind == Kind::kVolume) {
      // Only volumes with a drive letter are listed.
      if (!lettersRead) {
        letters = VolumeLetters();
        lettersRead = true;
      }
      const auto volumeName = reinterpret_cast<VolumeNameFn>(GetDynamicAPI("GetVolumeNameForVolumeMountPointA"));
      char name[MAX_PATH + 1] = {};
      // The mount point function requires the trailing backslash, which the interface path lacks.
      const std::string mount = entry.path + "\\";
      if (volumeName == nullptr || !volumeName(mount.c_str(), name, MAX_PATH)) continue;
      const auto found = letters.find(name);
      if (found == letters.end()) continue;
      const char drive[3] = {found->second, ':', '\0'};
      char dos[MAX_PATH + 1] = {};
      // A failed lookup leaves the device name empty, and the volume is listed all the same.
      if (plat::devices::QueryDosDevice(drive, dos, MAX_PATH) == 0) dos[0] = '\0';
      // Adds two quoted texts, such as "C:\" and "\Device\HarddiskVolume3".
      text += ", \"" + std::string(drive) + "\\\", \"" + Cut(dos) + "\"";
    }
    QORArgListAddString(&list, text.c_str());
    ++listed;
  }
  if (listed == 0) {
    // Clearing first gives [104] instead of [0, 104].
    QORArgListClear(&list);
    QORArgListAddInt(&list, kNotFound, QORARG_END);
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
  QORArgListClear(&list);
  return S_OK;
}

}  // namespace qorhs_sys_devices
}  // namespace

std::string QORFormatDeviceEntry(const QORDeviceEntry& e) {
  using qorhs_sys_devices::Cut;
  const std::string texts[] = {Cut(e.path), Cut(e.parentId), Cut(e.instanceId),
                               Cut(e.hardwareId), Cut(e.objectName), Cut(e.classGuid)};
  // The storage number is split into type and number: 0x00070002 prints as 7, 2, and the unknown
  // value of all ones as 65535, 65535.
  std::string out = std::to_string(e.index) + ", " + std::to_string(e.storageNumber >> 16) + ", " +
                    std::to_string(e.storageNumber & 0xFFFFu);
  for (const std::string& t : texts) out += ", \"" + t + "\"";
  // Three empty texts close the 13 fixed fields, so what RunQuery appends for HID and volume
  // devices starts at the fourteenth.
  out += ", " + std::to_string(e.capabilities) + ", \"\", \"\", \"\"";
  return out;
}

HRESULT QORHSInvokeDeviceQueries(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  using namespace qorhs_sys_devices;
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const Query& q : kQueries) CQORDispatchEx::RegisterMember(q.name, object, q.id, QORMEMBER_METHOD);
    return S_OK;
  }
  // Other callback states are accepted with nothing done; a script call arrives with state 0.
  if (object->inCallback() != 0) return S_OK;
  for (const Query& q : kQueries) {
    if (q.id != id) continue;
    const HRESULT hr = QORHSCheckCall(flags, params, 1, 1);
    return hr != S_OK ? hr : RunQuery(q, result);
  }
  return DISP_E_MEMBERNOTFOUND;
}

void QORHSInstallDeviceQueries() { QORHSAddSystemPart(QORHSInvokeDeviceQueries); }
