// The list script classes as page script uses them: key order and case of a
// QORBinaryList, positions and identifiers of a QORList, the values an item
// carries, the members that only resolve, and the list lock held by script
// on one thread against another.
#include "script/list_object.h"

#include "class_realm.h"

#include <plat/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Script sees an HRESULT as a signed number: DISP_E_BADPARAMCOUNT, 0x8002000E, reads -2147352562.
// The two below are DISP_E_TYPEMISMATCH and DISP_E_MEMBERNOTFOUND in the same form.
constexpr char kBadParamCount[] = "-2147352562";
constexpr char kTypeMismatch[] = "-2147352571";
constexpr char kMemberNotFound[] = "-2147352573";

class ListObjectTest : public script_test::ClassRealmFixture {
 protected:
  // Both classes get the same lookup and invoke functions, so the class name is what separates an
  // ordered list from a keyed one. The base fixture is set up first because AddClass works on its
  // realm.
  void SetUp() override {
    ClassRealmFixture::SetUp();
    AddClass(u"QORList", QORList::LookupName, QORList::Invoke);
    AddClass(u"QORBinaryList", QORList::LookupName, QORList::Invoke);
    // A helper that runs a call and answers its error number or "ok".
    ASSERT_EQ(Run("function num(f) { try { f(); return 'ok'; } catch (e) { return String(e.number); } } ''"), "");
  }
};

// The items are read back as a, b, c whatever call added them. Adding 'B' finds 'b', so the length
// stays 3 and the item takes the new value and the new spelling. Its Index of 4294967295 is the
// unsigned form of -1, not a position.
TEST_F(ListObjectTest, BinaryListKeepsKeysInOrderAndReplacesAKeyInAnyCase) {
  EXPECT_EQ(Run("var l = new QORBinaryList();"
                "l.AddLast('b', 'bee'); l.AddFirst('a', 'ay'); l.AddToken('c', 'see');"
                "var s = [];"
                "for (var i = 0; i < l.Length; ++i) { var g = l.Get(i); s.push(g.Token + '=' + g.Param1); }"
                "var r = l.AddLast('B', 'big');"
                "s.push(r.Success, r.Index, l.Length, l.Get(1).Token, l.Get('b').Param1);"
                "s.join(',')"),
            "a=ay,b=bee,c=see,true,4294967295,3,B,big");
}

// The constructor argument true turns on case-sensitive keys. Both items stay, and 'B' comes first
// because its character code, 66, is lower than that of 'b', 98.
TEST_F(ListObjectTest, CaseSensitiveBinaryListKeepsBothCases) {
  EXPECT_EQ(Run("var l = new QORBinaryList(true);"
                "l.AddLast('b', 1); l.AddLast('B', 2);"
                "[l.Length, l.Get('b').Param1, l.Get('B').Param1, l.Get(0).Token].join(',')"),
            "2,1,2,B");
}

// The number 255 becomes the key "ff", which 'FF' finds too. Null and object keys are type
// mismatches, and so is Insert, which names a position that a sorted list cannot honour. A key
// without a value is a wrong argument count.
TEST_F(ListObjectTest, KeysFromNumbersAreHexadecimalAndOtherTypesAreRefused) {
  EXPECT_EQ(Run("var l = new QORBinaryList();"
                "l.AddLast(255, 'x');"
                "[l.Get(0).Token, l.Get('FF').Param1, num(function () { l.AddLast(null, 1); }),"
                " num(function () { l.AddLast({}, 1); }), num(function () { l.AddLast('k'); }),"
                " num(function () { l.Insert(0, 'k', 1); }), num(function () { l.AddLast(); })].join(',')"),
            std::string("ff,x,") + kTypeMismatch + "," + kTypeMismatch + "," + kBadParamCount + "," + kTypeMismatch +
                "," + kBadParamCount);
}

// Joining 601 empty items yields 600 characters. The stored key is cut to 511, so the second key
// of exactly 511 is the same one and replaces the value 1 with 2.
TEST_F(ListObjectTest, LongKeysAreCutAt511Characters) {
  EXPECT_EQ(Run("var l = new QORBinaryList();"
                "var k = new Array(601).join('k');"
                "l.AddLast(k, 1); l.AddLast(k.substring(0, 511), 2);"
                "[l.Length, l.Get(0).Token.length, l.Get(0).Param1].join(',')"),
            "1,511,2");
}

// With two items, position 2 appends. The length is then 3, so position 4 fails, as do -1 and an
// unknown identifier; position 0 puts 'zero' in front. A failure comes back as a result with
// Success false, and nothing is thrown.
TEST_F(ListObjectTest, InsertAtTheLengthAppendsAndBeyondAddsNothing) {
  EXPECT_EQ(Run("var l = new QORList();"
                "l.AddLast('one'); l.AddLast('two');"
                "var a = l.Insert(2, 'three'), b = l.Insert(4, 'five'), c = l.Insert(-1, 'minus'),"
                "    d = l.Insert(0, 'zero'), e = l.Insert('nosuchid', 'x');"
                "var s = [a.Success, a.Index, b.Success, c.Success, d.Success, e.Success, l.Length];"
                "for (var i = 0; i < l.Length; ++i) s.push(l.Get(i).Param1);"
                "s.join(',')"),
            "true,2,false,false,true,false,4,zero,one,two,three");
}

// AddFirst moves the first item from position 0 to 1, so finding it by its Id shows that
// identifiers do not depend on position. Token is undefined because items of this class have no
// key.
TEST_F(ListObjectTest, GetByTheIdAnAddReturnedFindsThatItem) {
  EXPECT_EQ(Run("var l = new QORList();"
                "var first = l.AddLast(1, 'a', true); var second = l.AddFirst(2);"
                "var g = l.Get(first.Id), h = l.Get(second.Id);"
                "[g.Success, g.Id == first.Id, first.Id != second.Id, g.ParamCount, g.Param1, g.Param2, g.Param3,"
                " typeof g.Token, h.Param1, h.Index, g.Length, g.Sequence, typeof g.TickCount].join(',')"),
            "true,true,true,3,1,a,true,undefined,2,0,2,2,number");
}

// Change swaps the whole set of values: two become one, and the old second value is not kept. A
// position that does not exist fails without adding an item.
TEST_F(ListObjectTest, ChangeReplacesTheValuesAndKeepsTheIdentifier) {
  EXPECT_EQ(Run("var l = new QORList();"
                "var a = l.AddLast('x', 'y');"
                "var c = l.Change(a.Id, 'z'); var missing = l.Change(5, 'q');"
                "var g = l.Get(0);"
                "[c.Success, c.Id == a.Id, g.ParamCount, g.Param1, missing.Success, l.Length].join(',')"),
            "true,true,1,z,false,1");
  // In the keyed list the key takes the place of the identifier and matches in any case. An
  // unknown key is not added, which is how Change differs from AddLast.
  EXPECT_EQ(Run("var b = new QORBinaryList();"
                "b.AddLast('k', 1, 2);"
                "var c = b.Change('K', 3), m = b.Change('none', 4);"
                "[c.Success, b.Get('k').ParamCount, b.Get('k').Param1, m.Success, b.Length].join(',')"),
            "true,1,3,false,1");
}

// The limit counts values only. In Change the leading 0 is the position, so that call too has 17
// values. Neither refused call alters the list, whose length stays 1.
TEST_F(ListObjectTest, SixteenValuesFitAndSeventeenAreRefused) {
  EXPECT_EQ(Run("var l = new QORList();"
                "var r = l.AddLast(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16);"
                "[r.Success, l.Get(0).ParamCount, l.Get(0).Param16,"
                " num(function () { l.AddLast(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17); }),"
                " num(function () { l.Change(0, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17); }),"
                " l.Length].join(',')"),
            std::string("true,16,16,") + kBadParamCount + "," + kBadParamCount + ",1");
}

// Removing by Id leaves b and c, so position 1 is then c, and b remains. Sequence is still 3 after
// the removals, so it cannot be used as a length.
TEST_F(ListObjectTest, RemoveAndClearAll) {
  EXPECT_EQ(Run("var l = new QORList();"
                "var a = l.AddLast('a'); l.AddLast('b'); l.AddLast('c');"
                "var r1 = l.Remove(a.Id), r2 = l.Remove(9), r3 = l.Remove(1);"
                "var s = [r1.Success, r2.Success, r3.Success, l.Length, l.Get(0).Param1, l.Sequence];"
                "var c = l.ClearAll(); s.push(c.Success, l.Length, num(function () { l.Remove(); }));"
                "s.join(',')"),
            std::string("true,false,true,1,b,3,true,0,") + kBadParamCount);
}

// Find, Join and the three counter members have names that resolve but throw when called. AddToken
// does not even resolve on a QORList, so its typeof is undefined. The rest are calls with one
// argument too many or too few.
TEST_F(ListObjectTest, MembersThatOnlyResolveThrowAndCallFormsAreChecked) {
  EXPECT_EQ(Run("var l = new QORList();"
                "[num(function () { l.Find(); }), num(function () { l.Join(); }),"
                " num(function () { l.RefCounter(); }), num(function () { l.IncRefCounter(); }),"
                " num(function () { l.DecRefCounter(); }), typeof l.AddToken,"
                " num(function () { new QORList(true, 1); }), num(function () { l.Get(); }),"
                " num(function () { l.Get(0, 1); })].join(',')"),
            std::string(kMemberNotFound) + "," + kMemberNotFound + "," + kMemberNotFound + "," + kMemberNotFound +
                "," + kMemberNotFound + ",undefined," + kBadParamCount + "," + kBadParamCount + "," +
                kBadParamCount);
}

TEST_F(ListObjectTest, ScriptHeldLockKeepsOtherThreadsOut) {
  // Locked twice on the script's own thread, which must not block itself; two releases are then
  // needed before another thread can enter.
  ASSERT_EQ(Run("var l = new QORList(); l.Lock(); l.Lock(); ''"), "");
  CQORDispatchEx* list = Global("l");
  ASSERT_NE(list, nullptr);
  auto tryLockElsewhere = [list]() {
    std::atomic<int> got{-1};
    // Needs a thread of its own, because a TryLock from the thread that holds the lock would
    // succeed and prove nothing.
    std::thread t([&] {
      VARIANT r;
      VariantInit(&r);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      list->InvokeEx(DISPID_QORLIST_TRYLOCK, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr);
      got = r.vt == VT_BOOL && r.boolVal ? 1 : 0;
      // A lock that was gained is given back on the same thread, since it belongs to that thread
      // and would otherwise stay held after the thread ended.
      if (got == 1) list->InvokeEx(DISPID_QORLIST_RELEASE, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
    });
    // Waits for the thread before reading got, and before the locals it refers to go out of scope.
    t.join();
    return got.load();
  };
  EXPECT_EQ(tryLockElsewhere(), 0);
  ASSERT_EQ(Run("l.Release(); ''"), "");
  EXPECT_EQ(tryLockElsewhere(), 0);  // entered twice: still held once
  // An extra Release leaves the lock alone rather than breaking it.
  ASSERT_EQ(Run("l.Release(); l.Release(); ''"), "");
  EXPECT_EQ(tryLockElsewhere(), 1);
  // With the lock free again, the script thread can take it and add an item while holding it. The
  // two true values join into "truetrue".
  EXPECT_EQ(Run("String(l.TryLock()) + l.AddLast(1).Success"), "truetrue");
  EXPECT_EQ(Run("l.Release(); String(l.Length)"), "1");
  list->Release();
}

TEST_F(ListObjectTest, ItemsAddedFromManyThreadsAreAllKept) {
  ASSERT_EQ(Run("var l = new QORList(); ''"), "");
  CQORDispatchEx* list = Global("l");
  ASSERT_NE(list, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([list, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t writes the values from t * 200 to t * 200 + 199, so the 800 values are all
        // different and a lost or doubled one can be recognised.
        Args args({VInt(t * kEach + i)});
        VARIANT r;
        VariantInit(&r);
        list->InvokeEx(DISPID_QORLIST_ADDLAST, 0, DISPATCH_METHOD, args.Method(), &r, nullptr, nullptr);
        VariantClear(&r);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Counts distinct values as well as items: the length alone would not show one item overwritten
  // by a copy of another. Sequence at 800 shows that no increment was lost between threads.
  EXPECT_EQ(Run("var seen = {}, n = 0;"
                "for (var i = 0; i < l.Length; ++i) { var v = l.Get(i).Param1; if (!seen[v]) { seen[v] = 1; ++n; } }"
                "n + '/' + l.Length + '/' + l.Sequence"),
            "800/800/800");
  list->Release();
}

}  // namespace
