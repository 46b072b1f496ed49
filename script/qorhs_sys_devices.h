// System members that list the devices of twelve device-interface classes
// (HID, disks, CD-ROMs, partitions, tapes, write-once disks, volumes,
// medium changers, floppies, CD changers, storage ports and COM ports),
// one entry text per device interface with its identifiers and, for HID,
// disk and volume devices on a USB hub, the hub and port they hang on.
#pragma once
#include "script/dispatch.h"

#include <plat/types.h>

#include <string>

constexpr DISPID DISPID_QORHS_QUERYHIDEVICES = 22000;
constexpr DISPID DISPID_QORHS_QUERYCOMPORTDEVICES = 22011;

// Each text field of an entry holds at most this many characters.
constexpr std::size_t kQORDeviceFieldChars = 260;

// The fields of one entry, in the order of its text.
struct QORDeviceEntry {
  DWORD index = 0;
  DWORD storageNumber = 0xFFFFFFFFu;  // (type << 16) + number; all ones when unknown
  std::string path, parentId, instanceId, hardwareId, objectName, classGuid;
  DWORD capabilities = 0;
};
// The entry text: "%u, %u, %u, \"%s\", ..." with every text cut to its field.
std::string QORFormatDeviceEntry(const QORDeviceEntry& entry);

// The members' callback in the group-callback form (see QORHSAddSystemPart).
HRESULT QORHSInvokeDeviceQueries(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
// Installs the members.
void QORHSInstallDeviceQueries();
