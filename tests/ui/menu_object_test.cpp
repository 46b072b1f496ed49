// The QORMenu class called as page script calls it: construction shapes, the
// item methods' argument shapes, automatic ids, sub-menus named by registry
// ids, dead menus after Destroy and objects made for event handlers.
#include "ui/menu_object.h"

#include "script/script_fakes.h"
#include "ui/menu_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace menu_object_test {

// The fixture drives the QORMenu class object through IDispatch alone: New constructs a menu, Call
// invokes a member by its DISPID, and RecordOf goes from the object to its registry record so that
// a test can check what the call stored. SetUp notes the number of live records and TearDown
// compares it, so a test that forgets to release a menu fails there. Constructed menus own their
// records, while objects made by QORMenuObjectForRecord only refer to one by id.
class MenuObjectTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    // Counted before the test makes a menu, so records left by other tests don't disturb the
    // comparison.
    records_ = MenuRecordCount();
    classObject_ = CQORDispatchEx::New(u"QORMenu", nullptr, QORMenu::LookupName, QORMenu::Invoke, 0);
    ASSERT_NE(classObject_, nullptr);
  }
  void TearDown() override {
    classObject_->Release();
    EXPECT_EQ(MenuRecordCount(), records_);  // every constructed menu freed its record
    // The base class is set up first and torn down last, so the objects are released while its
    // environment still stands.
    ComFixture::TearDown();
  }
  IDispatch* New(std::vector<VARIANT> args, HRESULT* hrOut = nullptr) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = classObject_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, a.Method(), &r, nullptr, nullptr);
    if (hrOut != nullptr) *hrOut = hr;
    // The result is not cleared, so its reference passes to the caller, who must release it. Null
    // means that the construction gave no object.
    return r.vt == VT_DISPATCH ? r.pdispVal : nullptr;
  }
  // The call's answer as a number (-999 when not a number), and its code.
  static LONG Call(IDispatch* o, DISPID id, std::vector<VARIANT> args, HRESULT* hrOut = nullptr,
                   WORD flags = DISPATCH_METHOD) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = o->Invoke(id, IID_NULL, 0, flags, a.Method(), &r, nullptr, nullptr);
    if (hrOut != nullptr) *hrOut = hr;
    const LONG n = r.vt == VT_I4 ? r.lVal : -999;
    // Clearing frees a text or object answer; the number was copied out before.
    VariantClear(&r);
    return n;
  }
  // The lookup goes through the id, so a menu whose record is gone gives null and not a stale
  // pointer. The query adds a reference, which is dropped again here.
  static MenuRecord* RecordOf(IDispatch* o) {
    CQORDispatchEx* object = QueryQORDispatchEx(o);
    DWORD id = QORMenuRecordIdOf(object);
    if (object != nullptr) object->Release();
    return MenuRecordFromId(id);
  }
  CQORDispatchEx* classObject_ = nullptr;
  size_t records_ = 0;
};

TEST_F(MenuObjectTest, ConstructionArgumentCounts) {
  struct Case {
    std::vector<VARIANT> args;
    bool made;
  };
  std::vector<Case> cases;
  cases.push_back({{VStr(u"a")}, true});
  cases.push_back({{VStr(u"a"), VStr(u"cls")}, true});
  // Width and height come as a pair: three arguments are refused, four are accepted.
  cases.push_back({{VStr(u"a"), VStr(u"cls"), VInt(0)}, false});
  cases.push_back({{VStr(u"a"), VStr(u"cls"), VInt(200), VInt(-300)}, true});
  cases.push_back({{VStr(u"a"), VStr(u"cls"), VInt(-1), VInt(-1), VStr(u"shadow ignoreautohide")}, true});
  cases.push_back({{}, false});
  for (size_t i = 0; i < cases.size(); ++i) {
    HRESULT hr = S_OK;
    IDispatch* menu = New(cases[i].args, &hr);
    // The index is printed on failure, as the cases have no names.
    EXPECT_EQ(menu != nullptr, cases[i].made) << i;
    if (!cases[i].made) {
      EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT) << i;
    }
    if (menu != nullptr) menu->Release();
  }
  // Options are matched without regard to case and may be split by semicolons as well as by
  // spaces; "ignoreautohide" sets the record's sticky field.
  IDispatch* sized = New({VStr(u"a"), VStr(u"cls"), VInt(200), VInt(-300), VStr(u"SHADOW;ignoreautohide")});
  ASSERT_NE(sized, nullptr);
  MenuRecord* record = RecordOf(sized);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "a");
  EXPECT_EQ(record->className, "cls");
  EXPECT_EQ(record->widthSetting, 200);
  EXPECT_EQ(record->heightSetting, -300);
  EXPECT_EQ(record->shadow, 1u);
  EXPECT_EQ(record->sticky, 1u);
  sized->Release();
}

TEST_F(MenuObjectTest, OwnerFormAttachesTheNewMenu) {
  IDispatch* owner = New({VStr(u"owner")});
  ASSERT_NE(owner, nullptr);
  // A menu object as first argument selects the owner form, and the name and the rest move one
  // place to the right.
  IDispatch* attached = New({VDisp(owner), VStr(u"child"), VStr(u""), VInt(0), VInt(0), VStr(u"")});
  ASSERT_NE(attached, nullptr);
  // The owner stores the id of the attached menu, not a pointer to it.
  EXPECT_EQ(RecordOf(owner)->attachedMenu, RecordOf(attached)->id);
  EXPECT_EQ(RecordOf(attached)->name, "child");
  attached->Release();
  owner->Release();
}

TEST_F(MenuObjectTest, AutomaticIdsAreConsecutiveAcrossMenus) {
  IDispatch* a = New({VStr(u"a")});
  IDispatch* b = New({VStr(u"b")});
  // -1 asks for an automatic id. The counter is shared by the whole process and earlier tests may
  // have moved it, so the first id is only checked to be at least 1 and the others are compared
  // with it.
  const LONG first = Call(a, DISPID_QORMENU_APPENDSTRING, {VStr(u"one"), VInt(-1)});
  const LONG second = Call(a, DISPID_QORMENU_APPENDSTRING, {VStr(u"two"), VInt(-1)});
  const LONG third = Call(b, DISPID_QORMENU_APPENDSTRING, {VStr(u"three"), VInt(-1)});
  // A script item has no id argument and draws from the same counter.
  const LONG script = Call(b, DISPID_QORMENU_APPENDSCRIPT, {VStr(u"four"), VStr(u"go()")});
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(script, first + 3);
  // An id given by the caller comes back unchanged.
  EXPECT_EQ(Call(a, DISPID_QORMENU_APPENDSTRING, {VStr(u"fixed"), VInt(77)}), 77);
  EXPECT_EQ(RecordOf(b)->items[1]->script, "go()");
  a->Release();
  b->Release();
}

TEST_F(MenuObjectTest, FourArgumentShapes) {
  IDispatch* menu = New({VStr(u"m")});
  // The method only needs an object in this place to choose the shape, so a second menu will do.
  IDispatch* images = New({VStr(u"stands for an image list")});
  // An object third: image list and icon index.
  EXPECT_EQ(Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"icon"), VInt(5), VDisp(images), VInt(3)}), 5);
  // A text third: data and options.
  EXPECT_EQ(Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"data"), VInt(6), VStr(u"payload"), VStr(u"bold")}), 6);
  // All six.
  EXPECT_EQ(Call(menu, DISPID_QORMENU_APPENDSTRING,
                 {VStr(u"all"), VInt(7), VDisp(images), VInt(4), VStr(u"d"), VStr(u"checked")}),
            7);
  // Insert at the head.
  EXPECT_EQ(Call(menu, DISPID_QORMENU_INSERTSTRING, {VStr(u"first"), VInt(8), VInt(0)}), 8);
  // The insertion at 0 moved the three appended items up by one: "first" is 0, "icon" 1, "data" 2
  // and "all" 3.
  MenuRecord* record = RecordOf(menu);
  ASSERT_EQ(record->items.size(), 4u);
  EXPECT_EQ(record->items[0]->text, "first");
  const MenuItem& icon = *record->items[1];
  EXPECT_NE(icon.imageList, nullptr);
  EXPECT_EQ(icon.iconIndex, 3);
  // Without an options argument no flag is set.
  EXPECT_EQ(icon.flags, 0u);
  const MenuItem& data = *record->items[2];
  EXPECT_EQ(data.imageList, nullptr);
  EXPECT_EQ(data.data, "payload");
  EXPECT_EQ(data.flags, kMenuBold);
  const MenuItem& all = *record->items[3];
  EXPECT_EQ(all.iconIndex, 4);
  EXPECT_EQ(all.data, "d");
  EXPECT_EQ(all.flags, kMenuChecked);
  images->Release();  // the item holds its own reference until the menu goes
  menu->Release();
}

TEST_F(MenuObjectTest, ArgumentCountsOfTheItemMethods) {
  IDispatch* menu = New({VStr(u"m")});
  HRESULT hr = S_OK;
  // Three arguments to an append method: an item with an automatic id and no text.
  const LONG id = Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"x"), VInt(9), VStr(u"y")}, &hr);
  // The call succeeds, but the 9 is not used as the id and "x" is not stored as the text.
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(id, 9);
  EXPECT_EQ(RecordOf(menu)->items.back()->text, "");
  Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"x")}, &hr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  Call(menu, DISPID_QORMENU_APPENDSEPARATOR, {VStr(u"a"), VStr(u"b")}, &hr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  Call(menu, DISPID_QORMENU_INSERTSEPARATOR, {}, &hr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  Call(menu, DISPID_QORMENU_SHOW, {}, &hr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  // A separator answers 0, not an item id.
  EXPECT_EQ(Call(menu, DISPID_QORMENU_APPENDSEPARATOR, {}), 0);
  EXPECT_EQ(Call(menu, DISPID_QORMENU_INSERTSEPARATOR, {VInt(0), VStr(u"rindent")}), 0);
  EXPECT_EQ(RecordOf(menu)->items.front()->flags, kMenuSeparator | kMenuUnselectable);
  // The second argument of a separator is kept as its text; it adds nothing to the flags checked
  // above.
  EXPECT_EQ(RecordOf(menu)->items.front()->text, "rindent");
  // Members without behaviour and calls without the method flag.
  for (DISPID unbuilt : {DISPID_QORMENU_UPDATEITEM, DISPID_QORMENU_REMOVEITEM, DISPID_QORMENU_SENDINPUT}) {
    Call(menu, unbuilt, {VInt(1)}, &hr);
    EXPECT_EQ(hr, DISP_E_MEMBERNOTFOUND) << unbuilt;
  }
  // Reset exists, as the method call below shows, but reading it as a property is refused with the
  // same code as a member without behaviour.
  Call(menu, DISPID_QORMENU_RESET, {}, &hr, DISPATCH_PROPERTYGET);
  EXPECT_EQ(hr, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(menu, DISPID_QORMENU_RESET, {}), 0);
  EXPECT_TRUE(RecordOf(menu)->items.empty());
  menu->Release();
}

TEST_F(MenuObjectTest, SubMenuItemsCarryTheRegistryId) {
  IDispatch* menu = New({VStr(u"m")});
  IDispatch* sub = New({VStr(u"sub")});
  const LONG id = Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"More"), VDisp(sub), VStr(u""), VStr(u"sub-menu")});
  // With a menu object in the id place, the item takes that menu's registry id, which is how the
  // sub-menu is found later.
  EXPECT_EQ(id, static_cast<LONG>(RecordOf(sub)->id));
  EXPECT_EQ(RecordOf(menu)->items[0]->flags, kMenuSubMenu);
  // Any other value for a sub-menu item takes an automatic id.
  // (A value far above the process's automatic ids, which count from 1.)
  const LONG other =
      Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"x"), VInt(987654), VStr(u""), VStr(u"sub-menu")});
  EXPECT_NE(other, 987654);
  // The automatic id must not match a live menu by chance, or the item would open it.
  EXPECT_EQ(MenuRecordFromId(static_cast<DWORD>(other)), nullptr);
  // The sub-menu goes first while the item still names it. Its record is freed at once, because
  // the item holds only a number.
  sub->Release();
  EXPECT_EQ(MenuRecordFromId(static_cast<DWORD>(id)), nullptr);  // the item names a dead menu, not freed memory
  menu->Release();
}

TEST_F(MenuObjectTest, DestroyLeavesADeadMenu) {
  IDispatch* menu = New({VStr(u"m")});
  // The first Destroy answers 0. After that both Append and Destroy answer 2, the code for a menu
  // whose record is gone.
  EXPECT_EQ(Call(menu, DISPID_QORMENU_DESTROY, {}), 0);
  EXPECT_EQ(Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"x"), VInt(1)}), 2);
  EXPECT_EQ(Call(menu, DISPID_QORMENU_DESTROY, {}), 2);
  // The object outlives its record, and this last release must not free the record again.
  menu->Release();
}

TEST_F(MenuObjectTest, EventObjectsDoNotOwnTheRecord) {
  IDispatch* menu = New({VStr(u"m")});
  // The id is copied because the record is freed before the last checks, when a pointer to it
  // would dangle.
  const DWORD id = RecordOf(menu)->id;
  CQORDispatchEx* forHandler = QORMenuObjectForRecord(id, nullptr);
  ASSERT_NE(forHandler, nullptr);
  IDispatch* handler = static_cast<IDispatchEx*>(forHandler);
  EXPECT_EQ(Call(handler, DISPID_QORMENU_APPENDSTRING, {VStr(u"from a handler"), VInt(3)}), 3);
  // The extra reference stands for a script that keeps the event object after its handler has
  // ended.
  handler->AddRef();
  forHandler->Release();  // the handler's end leaves the menu alone
  // The same record is still registered, so releasing the event object freed nothing.
  EXPECT_EQ(MenuRecordFromId(id), RecordOf(menu));
  EXPECT_EQ(RecordOf(menu)->items.size(), 1u);
  menu->Release();  // the constructed object's end frees it
  EXPECT_EQ(MenuRecordFromId(id), nullptr);
  EXPECT_EQ(Call(handler, DISPID_QORMENU_APPENDSTRING, {VStr(u"late"), VInt(4)}), 2);  // a kept object reads a dead menu
  handler->Release();
  // No object is made for an id without a live record.
  EXPECT_EQ(QORMenuObjectForRecord(id, nullptr), nullptr);
}

}  // namespace menu_object_test
