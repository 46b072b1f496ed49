/*
 * Follows QORHANDLE records through creation, wrapping of an object, lookup by name, lookup from a
 * script variant and storage in a list item. Records are held through SharedHandle, and a marshal
 * block kept as a raw pointer counts as one more use of its object, so the tests watch use counts
 * and the number of live blocks. The name table does not keep a record alive, which is why
 * releasing the last handle leaves a stale entry. The variant test installs its own resolver and
 * must put the previous one back.
 */
#include "core/handle.h"

#include "core/list.h"
#include "core/marshal.h"
#include "core/record.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>

#include "platform/com/fake_dispatch.h"

namespace {

struct FakeWindow {
  // Counts living instances, so a test can tell that the last release really destroyed the object.
  static inline int alive = 0;
  FakeWindow() { ++alive; }
  ~FakeWindow() { --alive; }
};

// A script object that stands for a "QORHandle" object: the resolver
// recognises it and reads its stored registry id.
struct HandleObject {
  FakeDispatch* object;
  DWORD id;
};
HandleObject g_known{nullptr, 0};
BOOL Resolve(IDispatch* object, DWORD* id) {
  // With no known object set, nothing resolves. On FALSE the id is left unwritten, so a caller may
  // read it only after TRUE.
  if (!g_known.object || object != g_known.object->Dispatch()) return FALSE;
  *id = g_known.id;
  return TRUE;
}

}  // namespace

TEST(QORHandleRecord, ConstructedAndClearedRecords) {
  SharedHandle<QORHANDLE> h;
  NewQORHandle(&h);
  ASSERT_TRUE(h.HasObject());
  QORHANDLE* r = h.get();
  EXPECT_TRUE(QORIsTypedRecord(r, sizeof(QORHANDLE), QOR_TAG_HANDLE));
  EXPECT_EQ(r->kind, 0);
  // The record takes over this heap block: clearing frees it and nulls the pointer, and that null
  // is what makes the second clear harmless.
  r->block = HeapAlloc(GetProcessHeap(), 0, 16);
  QORHandleRecordClear(r);
  EXPECT_EQ(r->block, nullptr);
  QORHandleRecordClear(r);  // nothing is freed twice
  // h is the last holder, so the record dies here and its old address must stop passing as a typed
  // record.
  h.Release();
  EXPECT_FALSE(QORIsTypedRecord(r, sizeof(QORHANDLE), QOR_TAG_HANDLE));

  // A stamped record is a plain object without a SharedHandle: Stamp fills in tag, kind and native
  // value, and an ordinary delete ends it.
  auto* callback = new QORHANDLE;
  QORHANDLE::Stamp(callback, 0x1234);
  EXPECT_EQ(callback->kind, kQORHandleKindPlugInCallback);
  EXPECT_EQ(callback->nativeValue, 0x1234u);
  EXPECT_TRUE(QORCheckTag(QOR_TAG_HANDLE, callback));
  delete callback;
}

TEST(QORHandleRecord, WrappedObjectIsKeptByItsMarshalBlock) {
  // Counts are compared with this starting value rather than with zero, so blocks held elsewhere
  // do not disturb the test.
  size_t blocks = LiveMarshalBlockCount();
  SharedHandle<FakeWindow> window(new FakeWindow);
  SharedHandle<QORHANDLE> h;
  QORHandleWrapObject(&h, 5, kQORHandleKindWindow, window);
  ASSERT_TRUE(h.HasObject());
  EXPECT_EQ(h.get()->extra, 5u);
  EXPECT_EQ(h.get()->identity, window.GetRegistryId());
  EXPECT_EQ(h.get()->thread, GetCurrentThreadId());
  // One use is the window variable, the other is the marshal block stored in the record's
  // nativeValue.
  EXPECT_EQ(window.UseCount(), 2);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks + 1);

  EXPECT_TRUE(QORHandleIsKind(kQORHandleKindWindow, h));
  EXPECT_FALSE(QORHandleIsKind(kQORHandleKindPlaySound, h));
  EXPECT_FALSE(QORHandleIsKind(kQORHandleKindWindow, SharedHandle<QORHANDLE>()));

  // The window handle attached from the record's block is the same object.
  SharedHandle<FakeWindow> fromRecord;
  fromRecord.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(h.get()->nativeValue));
  EXPECT_EQ(fromRecord.get(), window.get());
  // The block still belongs to the record. The handle lets go of it before h.Release() frees it,
  // so it is not left attached to a freed block.
  fromRecord.DetachMarshal();

  h.Release();  // the record goes and frees its block
  EXPECT_EQ(window.UseCount(), 1);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  window.Release();
  EXPECT_EQ(FakeWindow::alive, 0);
}

TEST(NamedHandles, RegisterFindAndStaleOverwrite) {
  SharedHandle<QORHANDLE> first, second, out;
  NewQORHandle(&first);
  NewQORHandle(&second);
  RegisterNamedQORHandle("Alpha", first, &out);
  EXPECT_EQ(out.get(), first.get());
  EXPECT_STREQ(first.get()->name.text(), "Alpha");

  SharedHandle<QORHANDLE> found;
  FindNamedQORHandle("alpha", &found);  // names ignore case
  EXPECT_EQ(found.get(), first.get());
  FindNamedQORHandle("ALPHA", &found);
  EXPECT_EQ(found.get(), first.get());

  // A live holder keeps the name; the second record still carries it.
  RegisterNamedQORHandle("ALPHA", second, &out);
  EXPECT_STREQ(second.get()->name.text(), "ALPHA");
  FindNamedQORHandle("Alpha", &found);
  EXPECT_EQ(found.get(), first.get());

  // All three handles refer to the first record. While one of them remains, the record lives and
  // the name still resolves.
  found.Release();
  out.Release();
  first.Release();  // the first record is gone: the entry is stale
  FindNamedQORHandle("Alpha", &found);
  EXPECT_FALSE(found.HasObject());

  RegisterNamedQORHandle("alpha", second, &out);
  FindNamedQORHandle("Alpha", &found);
  EXPECT_EQ(found.get(), second.get());

  // found still holds the second record here, so the empty result shows that a failed lookup
  // clears the output handle instead of leaving it alone.
  FindNamedQORHandle("", &found);
  EXPECT_FALSE(found.HasObject());
  FindNamedQORHandle("nobody", &found);
  EXPECT_FALSE(found.HasObject());
}

TEST(QORHandleFromVariant, OnlyHandleObjectsResolve) {
  SharedHandle<QORHANDLE> h, out;
  NewQORHandle(&h);
  auto* handleObject = new FakeDispatch;
  auto* otherObject = new FakeDispatch;
  g_known = {handleObject, h.GetRegistryId()};
  QORHandleObjectResolver previous = SetQORHandleObjectResolver(&Resolve);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = static_cast<LONG>(h.GetRegistryId());
  QORHandleFromVariant(&out, v);
  EXPECT_FALSE(out.HasObject());  // a number naming the id is not a handle object

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"x");
  QORHandleFromVariant(&out, v);
  EXPECT_FALSE(out.HasObject());
  VariantClear(&v);

  v.vt = VT_DISPATCH;
  // The variant borrows the pointer without adding a reference, so it must not go through
  // VariantClear, which would release one.
  v.pdispVal = otherObject->Dispatch();
  QORHandleFromVariant(&out, v);
  EXPECT_FALSE(out.HasObject());

  v.pdispVal = handleObject->Dispatch();
  QORHandleFromVariant(&out, v);
  EXPECT_EQ(out.get(), h.get());
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &v;
  // Emptied first, so the match below can only come from following the reference to the inner
  // variant, not from the previous result.
  out.Release();
  QORHandleFromVariant(&out, ref);
  EXPECT_EQ(out.get(), h.get());

  out.Release();
  h.Release();  // the record is gone: the object now names a stale id
  QORHandleFromVariant(&out, v);
  EXPECT_FALSE(out.HasObject());
  // The lookups left no reference behind on the script object.
  EXPECT_EQ(handleObject->refs.load(), 1);

  SetQORHandleObjectResolver(previous);
  g_known = {nullptr, 0};
  handleObject->Release();
  otherObject->Release();
}

TEST(QORHandleTable, ItemDestroyFreesTheBlock) {
  size_t blocks = LiveMarshalBlockCount();
  SharedHandle<QORHANDLE> h;
  NewQORHandle(&h);
  QORHANDLE* record = h.get();
  LLListHolder list{};
  LLListCreate(&list);
  // Marshal makes a block that counts as a second use of the record, and the list item carries it
  // as its param.
  LLITEM* item = LLListInsert(list.list, nullptr, 0, 0, h.Marshal(FALSE), nullptr, LLITEM_POINTER);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(h.UseCount(), 2);
  EXPECT_EQ(QORHandleTableItemDestroy(item, nullptr), 1);
  // The param is nulled along with the freeing, so deleting the list afterwards finds no stale
  // block pointer.
  EXPECT_EQ(item->param, nullptr);
  EXPECT_EQ(h.UseCount(), 1);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  // Zeroed memory does not pass as a list item, so the callback returns 0 without freeing
  // anything.
  char notAnItem[128] = {};
  EXPECT_EQ(QORHandleTableItemDestroy(reinterpret_cast<LLITEM*>(notAnItem), nullptr), 0);
  LLListDelete(list.list);
  h.Release();
  EXPECT_FALSE(QORIsTypedRecord(record, sizeof(QORHANDLE), QOR_TAG_HANDLE));
}
