// The script data classes from page script: 10^5 list.AddLast(i) calls, and
// reading 10000 rows with All() next to the sqlite3 program printing the same
// rows with -json (goal: within 5x of the program); the same rows with every
// value read from script as well.
#include "core/comptr.h"
#include "script/dispatch.h"
#include "script/list_object.h"
#include "script/sqlite_object.h"

#include <benchmark/benchmark.h>
#include <plat/guids.h>
#include <plat/script.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Compares the script data classes as page script, native code and the sqlite3 program use them.
// Com brings up COM and the global interface table, and Realm then publishes one class to a script
// engine; Com is declared first in each benchmark so that it goes last. Variables set by one Run
// stay in the realm, which lets the setup script leave `db` and `rs` for the timed script.
// RowsDatabase supplies the same table to the SQLite benchmarks.
struct Com {
  Com() {
    CoInitialize(nullptr);
    IGlobalInterfaceTable* git = nullptr;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&git));
    QORSetGlobalInterfaceTable(git);
    if (git) git->Release();
  }
  ~Com() {
    // The table is withdrawn while COM is still up.
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
};

// A realm with one class object as a global.
struct Realm {
  Realm(const char16_t* name, QORLookupNameProc lookup, QORInvokeProc invoke) {
    cls = CQORDispatchEx::New(name, nullptr, lookup, invoke, 0);
    VARIANT v;
    v.vt = VT_DISPATCH;
    // The variant only borrows the pointer: there is no AddRef here and so no VariantClear. The
    // reference from New is kept until the destructor.
    v.pdispVal = static_cast<IDispatchEx*>(cls);
    realm.SetGlobal(name, &v);
  }
  ~Realm() { cls->Release(); }
  bool Run(const std::u16string& code) {
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = realm.Eval(code, &r, nullptr);
    VariantClear(&r);
    // Only S_OK counts as success. The scripts below lean on this: their `throw 1` must surface
    // here as a failure.
    return hr == S_OK;
  }
  CQORDispatchEx* cls;
  plat::script::ScriptRealm realm;
};

void BM_ListAddLastFromScript(benchmark::State& state) {
  Com com;
  Realm r(u"QORList", QORList::LookupName, QORList::Invoke);
  for (auto _ : state) {
    // `l` is a global of the realm, so without `l = null` the list would live on into the next
    // iteration. Dropping it here puts the release inside the timed run.
    if (!r.Run(u"var l = new QORList(); for (var i = 0; i < 100000; ++i) l.AddLast(i); l = null;")) {
      state.SkipWithError("script failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ListAddLastFromScript)->Unit(benchmark::kMillisecond);

// The scripts and the pass check repeat this number as a literal (n != 10000), so both must change
// together.
constexpr int kRows = 10000;

std::string RowsDatabase() {
  // Built at the first call and kept for the process. A failure is kept too, as an empty path, and
  // isn't tried again.
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "qorhs-bench-rows.db";
    // A file left by an earlier run would make CREATE TABLE fail.
    std::filesystem::remove(p);
    // The id is left out of the INSERT, so SQLite numbers the rows itself. Row 3 becomes id 3, n
    // 21, s 'row text 3', f 1.0.
    const std::string make = "sqlite3 '" + p.string() +
                             "' \"CREATE TABLE t(id INTEGER PRIMARY KEY, n, s, f);"
                             " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                             std::to_string(kRows) +
                             ") INSERT INTO t(n, s, f) SELECT x * 7, 'row text ' || x, x / 3.0 FROM c;\"";
    return std::system(make.c_str()) == 0 ? p.string() : std::string();
  }();
  return path;
}

// Opens the 10,000-row table from script as `rs`, then times `loop`.
void RunAllFromScript(benchmark::State& state, const char16_t* loop) {
  const std::string path = RowsDatabase();
  if (path.empty()) {
    state.SkipWithError("sqlite3 program missing");
    return;
  }
  Com com;
  Realm r(u"QORSQLite", QORSQLite::LookupName, QORSQLite::Invoke);
  std::u16string code = u"var db = new QORSQLite(); db.Open('";
  for (char c : path) code += static_cast<char16_t>(c);
  code += u"', true); var rs = db.Execute('SELECT * FROM t').Data;";
  // Opening and querying happen once, outside the timing; the loop only reads from `rs`.
  if (!r.Run(code)) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (!r.Run(loop)) state.SkipWithError("script failed");
  }
  r.Run(u"rs.Close(); db.Close();");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLiteAllFromScript(benchmark::State& state) {
  RunAllFromScript(state, u"var n = new VBArray(rs.All().Data).toArray().length; if (n != 10000) throw 1;");
}
BENCHMARK(BM_SQLiteAllFromScript)->Unit(benchmark::kMillisecond);

// All() from script with every value of every row read as well (four
// member reads per row through the script bridge).
void BM_SQLiteAllReadEveryValueFromScript(benchmark::State& state) {
  // Adding the length of `s` keeps the sum numeric: row 1 gives 1 + 7 + 10 + 0.33. A missing
  // member would turn the sum into NaN, which fails `s > 0` and so throws.
  RunAllFromScript(state,
                   u"var a = new VBArray(rs.All().Data).toArray(), s = 0;"
                   u"for (var i = 0; i < a.length; ++i) { var o = a[i]; s += o.id + o.n + o.s.length + o.f; }"
                   u"a = null; if (!(s > 0)) throw 1;");
}
BENCHMARK(BM_SQLiteAllReadEveryValueFromScript)->Unit(benchmark::kMillisecond);

// The same All() called natively: the share of the row objects themselves.
void BM_SQLiteAllNative(benchmark::State& state) {
  const std::string path = RowsDatabase();
  if (path.empty()) {
    state.SkipWithError("sqlite3 program missing");
    return;
  }
  Com com;
  Realm r(u"QORSQLite", QORSQLite::LookupName, QORSQLite::Invoke);
  std::u16string code = u"var db = new QORSQLite(); db.Open('";
  for (char c : path) code += static_cast<char16_t>(c);
  code += u"', true); var rs = db.Execute('SELECT * FROM t').Data;";
  VARIANT v;
  VariantInit(&v);
  if (!r.Run(code) || r.realm.Eval(u"rs", &v, nullptr) != S_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // The pointer must carry its own reference, since the variant is cleared on the next line and
  // Release follows after the loop.
  CQORDispatchEx* rs = QORVariantToDispatchEx(v);
  VariantClear(&v);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    rs->InvokeEx(DISPID_QORSQLITE_ALL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    // Clearing inside the loop counts the release of the result along with its making.
    VariantClear(&result);
  }
  rs->Release();
  r.Run(u"rs.Close(); db.Close();");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SQLiteAllNative)->Unit(benchmark::kMillisecond);

void BM_SQLiteProgramJson(benchmark::State& state) {
  const std::string path = RowsDatabase();
  if (path.empty()) {
    state.SkipWithError("sqlite3 program missing");
    return;
  }
  // Each iteration also pays for starting a shell and the program, and for opening the database.
  const std::string command = "sqlite3 -json '" + path + "' 'SELECT * FROM t' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SQLiteProgramJson)->Unit(benchmark::kMillisecond);

}  // namespace
