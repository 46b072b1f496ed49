// QORSkiff objects called with any DISPID, call kind and arguments: no
// crash, and layer numbers outside the class never reach a slot. Texts never
// name a file (they start with a control character and carry no path
// characters), so nothing outside the run is read.
#include "htmlhost/members/qorhs_skiff.h"

#include "fuzz/startup/fuzz_paths.h"
#include "startup/skiff.h"
#include "ui/skin/skin.h"

#include <plat/ole.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Two layers, numbered 1 and 2; the layerCount checks below rely on exactly this text.
constexpr char kClassText[] = "@define #f as public\n\tlayer1\n\t\tname: a\n\tlayer2\n\t\tname: b\n";

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  // Past the end this gives 0 without advancing, so a call cut short by the input still gets
  // complete arguments.
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  int32_t Int() {
    uint32_t v = 0;
    // First byte is the highest: 00 00 01 02 gives 258. The shifts are done unsigned so a high
    // first byte can't overflow a signed value.
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return static_cast<int32_t>(v);
  }
  std::u16string Text() {
    static constexpr char kChars[] = "abcdefgh#@ ,.-_\n\t0123456789overdownfaultdefine";
    std::u16string s = u"\x01";
    // At most 47 characters follow the control character: a length byte of 50 gives 2. The modulus
    // below leaves out the terminator of kChars.
    const size_t length = Byte() % 48;
    for (size_t i = 0; i < length; ++i) s += static_cast<char16_t>(kChars[Byte() % (sizeof kChars - 1)]);
    return s;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static's initializer runs the comma expression once per process, before the first class
  // text is parsed.
  static bool installed = (SetSkinLoadClassProc(SkinLoadClass), true);
  (void)installed;
  if (size > 512) return 0;
  ParseSkiffClasses(nullptr, kClassText, sizeof kClassText - 1, nullptr);
  SkinClassHandle skin;
  FindSkinClass("#f", &skin, nullptr);
  Check(skin.HasObject() && skin->layerCount == 2);
  Reader in{data, size};
  // An even first byte runs the calls on an object with an empty class handle.
  const bool bound = (in.Byte() & 1) != 0;
  CQORDispatchEx* object = CreateQORSkiffObject(nullptr, bound ? skin : SkinClassHandle());
  Check(object != nullptr);
  // A few calls per input.
  for (int call = 0; call < 4 && in.at < size; ++call) {
    // Gives -1 to 8, so DISPID_UNKNOWN and DISPID_VALUE are tried too.
    const DISPID id = static_cast<DISPID>(in.Byte() % 10) - 1;
    static constexpr WORD kFlags[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
                                      DISPATCH_METHOD | DISPATCH_PROPERTYGET};
    const WORD flags = kFlags[in.Byte() % 4];
    const UINT count = in.Byte() % 6;
    std::vector<VARIANT> args(count);
    // DISPPARAMS hold the arguments last first.
    for (UINT i = 0; i < count; ++i) {
      // With three arguments, the first one read lands in args[2].
      VARIANT& v = args[count - 1 - i];
      VariantInit(&v);
      switch (in.Byte() % 6) {
        case 0:
          v.vt = VT_I4;
          v.lVal = in.Int();
          break;
        case 1: {
          const std::u16string t = in.Text();
          v.vt = VT_BSTR;
          v.bstrVal = SysAllocStringLen(t.c_str(), static_cast<UINT>(t.size()));
          break;
        }
        case 2:
          v.vt = VT_BOOL;
          v.boolVal = (in.Byte() & 1) ? VARIANT_TRUE : VARIANT_FALSE;
          break;
        case 3:
          v.vt = VT_R8;
          v.dblVal = static_cast<double>(in.Int()) / 7.0;
          break;
        case 4:
          v.vt = VT_NULL;
          break;
        default:
          v.vt = VT_DISPATCH;
          // The object is passed to itself. The reference added here is the one VariantClear gives
          // back after the call, so the count stays balanced.
          v.pdispVal = static_cast<IDispatchEx*>(object);
          object->AddRef();
          break;
      }
    }
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, count, 0};
    VARIANT result;
    VariantInit(&result);
    QORSkiffObject::Invoke(object, id, 0, flags, &params, &result, nullptr, nullptr);
    VariantClear(&result);
    for (VARIANT& v : args) VariantClear(&v);
    // The local handle still refers to the parsed class, so a call that changed its number of
    // layers shows here.
    Check(skin->layerCount == 2);
  }
  // Both references go before the class table is reset; the next input parses the class afresh.
  object->Release();
  skin.Release();
  ResetSkinClasses();
  return 0;
}
