// A service's pipe reply and device-interface paths (both outside text): no
// crash; the reply's data is what follows its first comma, and the device
// key never grows beyond the 260 characters a path is cut to.
#include "script/qorhs_system.h"
#include "script/system_service_object.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const QORServiceReply reply = QORParseServiceReply(units.data(), units.size());
  Check(reply.hasData || reply.data.empty());
  Check(reply.data.find('\0') == std::string::npos);

  // The bytes as two paths, split at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  const std::string a = text.substr(0, cut);
  const std::string b = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  const std::string key = QORDeviceInterfaceKey(a.c_str());
  Check(key.size() <= 260);
  Check(key.find("#{") == std::string::npos);
  const LONG same = QORCompareDeviceInterfacePaths(a.c_str(), b.c_str());
  Check(same == 0 || same == 2);
  if (!a.empty()) Check(QORCompareDeviceInterfacePaths(a.c_str(), a.c_str()) == 0);
  return 0;
}
