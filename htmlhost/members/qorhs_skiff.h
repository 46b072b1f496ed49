// The QORSkiff script class: loads class definitions and adjusts the class
// bound to the object (state colours, layer images, mask rectangles and
// layer visibility).
#pragma once
#include "core/sharedhandle.h"
#include "script/dispatch.h"
#include "startup/skinrecord.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <string>

// Gives page script the QORSkiff class.
void QORSkiffInstallClass();
// A QORSkiff object of the owner window bound to the class (one reference);
// null when it cannot be made.
CQORDispatchEx* CreateQORSkiffObject(HWND owner, const SharedHandle<QORBASESKIN>& skin);
// Copies the class a QORSkiff object is bound to into *out (empty for an
// unbound object or any other value).
void DispatchGetSkin(SharedHandle<QORBASESKIN>* out, const VARIANT& object);

// What an element's class style reads of the element: its custom style
// values and the owner of the classes its container loaded.
struct QORSkiffStyleElement {
  virtual ~QORSkiffStyleElement() = default;
  // The element's style value of the (lower-case) property; "" when unset.
  virtual std::string StyleValue(const std::string& property) = 0;
  // The owner of its container's classes (null: public classes only).
  virtual void* ClassOwner() = 0;
};
// The class part of an element behaviour.
struct QORSkiffBehavior {
  std::string kind;  // the behaviour's kind name ("button", ...)
  std::string className;
  SharedHandle<QORBASESKIN> skin;
};
// Finds the class of the name (FindSkinClass) for the element, as its
// container's class owner; true when one was found. A null element finds
// as no owner.
bool FindClassForElement(const char* name, SharedHandle<QORBASESKIN>* out, QORSkiffStyleElement* element);
// Binds the class named by the element's "-qor-<kind>-class" style to the
// behaviour and switches it to the state set the behaviour had, else to the
// one of "-qor-<kind>-stateset" ("default" when unset); an empty kind reads
// "-qor-class" and "-qor-stateset". 1 when a class was found, else 0.
LONG ApplySkiffClassStyle(QORSkiffStyleElement* element, QORSkiffBehavior* behavior);

namespace QORSkiffObject {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* error, IServiceProvider* caller);
}  // namespace QORSkiffObject
