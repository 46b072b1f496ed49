// Failure-point loops for writers and parsers: an operation is run once to
// find its platform heap allocations and file calls, then once per failure
// point with exactly that point failing (for allocations: that one and every
// later one, as on exhaustion). Every run must end cleanly: no exception, no
// leaked heap block, and when it reports an error, the files it was writing
// are as they were and no half-written or temporary file is left behind;
// when it reports success, its result must check out.
#pragma once
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/testing/files.h>
#include <plat/testing/heap.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace qorhs_testing {

struct FaultCase {
  // Runs before each attempt, without faults (fixture files, inputs).
  std::function<void()> setup;
  // The operation, with one failure armed; true when it reports success.
  std::function<bool()> run;
  // Runs after each attempt, without faults: releases what run returned.
  std::function<void()> teardown;
  // After a successful attempt: the result is complete (a failure was not
  // reported as success). Empty: success is taken as it is.
  std::function<bool()> verify;
  // Host paths of files that a failed attempt leaves exactly as they were
  // (content, or absence).
  std::vector<std::string> unchangedFiles;
  // Host folders whose tree a failed attempt leaves as it was (names and
  // sizes): no temporary or half-written file remains.
  std::vector<std::string> unchangedFolders;
  // After a failed attempt, for writers that may keep what they finished
  // (an extraction keeps the items written before the failure): true when
  // what is left is whole.
  std::function<bool()> afterFailure;
  // Host paths whose file calls are failed ('*' and '?' wildcards).
  std::string pathPattern = "*";
  bool failAllocations = true;
  bool failFiles = true;
  // Every attempt closes the kernel handles it opened (files, events).
  bool countHandles = false;
  // The leak check spans setup and teardown (teardown frees what setup
  // made), so that a block the run leaked cannot hide behind the blocks
  // teardown gives back.
  bool countFromSetup = false;
  int maxAllocations = 20000;
};

struct FaultReport {
  int allocations = 0;  // heap allocations before the operation first succeeds
  std::map<std::string, int> fileCalls;  // file calls of a clean run, by kind
  int attempts = 0;                      // runs with a failure armed
  int reportedFailure = 0;               // of those, runs that reported an error
  int TotalFileCalls() const {
    int n = 0;
    for (const auto& [kind, count] : fileCalls) n += count;
    return n;
  }
};

namespace fault_detail {

inline std::string FileState(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "<absent>";
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string TreeState(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> rows;
  if (!std::filesystem::exists(folder, ec)) return "<absent>";
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string row = std::filesystem::relative(it->path(), folder, ec).string();
    if (it->is_regular_file(ec)) row += " " + std::to_string(it->file_size(ec));
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

struct OpInfo {
  plat::testing::FileOp op;
  const char* name;
  DWORD error;
};
inline const std::vector<OpInfo>& Ops() {
  using plat::testing::FileOp;
  static const std::vector<OpInfo> ops = {
      {FileOp::Open, "open", ERROR_ACCESS_DENIED},        {FileOp::Read, "read", ERROR_ACCESS_DENIED},
      {FileOp::Write, "write", ERROR_DISK_FULL},          {FileOp::Move, "move", ERROR_ACCESS_DENIED},
      {FileOp::Copy, "copy", ERROR_ACCESS_DENIED},        {FileOp::Delete, "delete", ERROR_ACCESS_DENIED},
      {FileOp::CreateDir, "create folder", ERROR_ACCESS_DENIED}, {FileOp::RemoveDir, "remove folder", ERROR_ACCESS_DENIED},
  };
  return ops;
}

// Sizes and leading bytes of leaked blocks, to tell which allocation it was
// (under AddressSanitizer the allocating stack is printed as well).
inline std::string Describe(const std::vector<uintptr_t>& blocks) {
  std::string out;
  for (uintptr_t b : blocks) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_describe_address(reinterpret_cast<void*>(b));
#endif
    const auto* p = reinterpret_cast<const unsigned char*>(b);
    size_t n = HeapSize(GetProcessHeap(), 0, p);
    out += "\n  " + std::to_string(n) + " bytes: ";
    for (size_t i = 0; i < n && i < 24; ++i) out += (p[i] >= 32 && p[i] < 127) ? static_cast<char>(p[i]) : '.';
  }
  return out;
}

// One attempt: setup, the armed run, teardown and the checks. True when the
// run reported success.
inline bool Attempt(const FaultCase& c, const std::string& label, const std::function<bool()>& armed,
                    FaultReport* report, bool counted, bool retried = false) {
  // Counted before the heap snapshot: the handle count may set itself up on first use.
  const size_t handlesBefore = c.countHandles ? plat::OpenHandleCount() : 0;
  if (c.setup && !c.countFromSetup) c.setup();
  plat::testing::HeapLiveBlocks live;
  const size_t liveBefore = plat::testing::HeapLiveBlockCount();
  if (c.setup && c.countFromSetup) c.setup();
  std::vector<std::string> files, folders;
  for (const auto& f : c.unchangedFiles) files.push_back(FileState(f));
  for (const auto& d : c.unchangedFolders) folders.push_back(TreeState(d));
  bool ok = false;
  try {
    ok = armed();
  } catch (const std::bad_alloc&) {
    // Heap exhaustion may surface as std::bad_alloc (HEAP_GENERATE_EXCEPTIONS,
    // operator new): a reported failure like any other.
    ok = false;
  } catch (const std::exception& e) {
    ADD_FAILURE() << label << ": exception " << e.what();
  } catch (...) {
    ADD_FAILURE() << label << ": exception";
  }
  if (ok && c.verify && !c.verify()) ADD_FAILURE() << label << ": reported success with a wrong result";
  if (!ok && c.afterFailure && !c.afterFailure()) ADD_FAILURE() << label << ": a partial result was left";
  if (c.teardown) c.teardown();
  // A handle left open is a leak at once: a retry would only meet the file
  // it still holds.
  if (c.countHandles && plat::OpenHandleCount() != handlesBefore) {
    ADD_FAILURE() << label << ": " << plat::OpenHandleCount() << " handle(s) open after the attempt, "
                  << handlesBefore << " before";
  }
  if (!ok) {
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_TRUE(FileState(c.unchangedFiles[i]) == files[i]) << label << ": " << c.unchangedFiles[i] << " changed";
    for (size_t i = 0; i < folders.size(); ++i)
      EXPECT_EQ(TreeState(c.unchangedFolders[i]), folders[i]) << label << ": files left in " << c.unchangedFolders[i];
  }
  // The saved states are heap blocks of this check, not of the run.
  std::vector<std::string>().swap(files);
  std::vector<std::string>().swap(folders);
  // Tables that grow by moving to a larger block show up as new addresses;
  // a leak shows up as more live blocks than before. A block that an error
  // path caches on its first use stays once: only a repeat counts as a leak.
  if (plat::testing::HeapLiveBlockCount() > liveBefore) {
    if (!retried) return Attempt(c, label, armed, report, counted, true);
    std::vector<uintptr_t> fresh = live.NewSince();
    ADD_FAILURE() << label << ": " << plat::testing::HeapLiveBlockCount() - liveBefore
                  << " heap block(s) leaked; new blocks:" << Describe(fresh);
  }
  if (counted) {
    ++report->attempts;
    if (!ok) ++report->reportedFailure;
  }
  return ok;
}

}  // namespace fault_detail

// Runs the loop over every failure point of c and returns what it found.
inline FaultReport RunFaultLoop(const FaultCase& c) {
  using namespace fault_detail;
  FaultReport report;
  // A first run fills what the code under test caches on first use; a clean
  // run then counts the file calls (a fault with no error fails nothing and
  // counts its calls).
  if (c.setup) c.setup();
  c.run();
  if (c.teardown) c.teardown();
  {
    std::vector<std::unique_ptr<plat::testing::InjectFault>> counters;
    for (const auto& o : Ops())
      counters.push_back(std::make_unique<plat::testing::InjectFault>(o.op, c.pathPattern.c_str(), 0, INT_MAX));
    bool ok = Attempt(c, "clean run", [&] { return c.run(); }, &report, false);
    EXPECT_TRUE(ok) << "the operation fails without any fault";
    if (!ok) return report;
    for (size_t i = 0; i < Ops().size(); ++i)
      if (counters[i]->Hits()) report.fileCalls[Ops()[i].name] = counters[i]->Hits();
  }
  // Allocations: with k allowed, allocation k + 1 and every later one fail;
  // the first k that succeeds is the number of allocations.
  if (c.failAllocations) {
    for (int k = 0; k <= c.maxAllocations; ++k) {
      bool ok = Attempt(
          c, "allocation " + std::to_string(k + 1),
          [&] {
            plat::testing::FailAllocations fail(plat::testing::FailAllocations::kAfter, static_cast<size_t>(k));
            return c.run();
          },
          &report, true);
      if (ok) {
        report.allocations = k;
        --report.attempts;  // the successful run failed nothing
        break;
      }
      if (k == c.maxAllocations) ADD_FAILURE() << "no success within " << k << " allocations";
    }
  }
  // File calls: call n of one kind fails, the calls before it pass.
  if (c.failFiles) {
    for (const auto& o : Ops()) {
      auto found = report.fileCalls.find(o.name);
      if (found == report.fileCalls.end()) continue;
      for (int n = 1; n <= found->second; ++n) {
        Attempt(
            c, std::string(o.name) + " call " + std::to_string(n),
            [&] {
              plat::testing::InjectFault pass(o.op, c.pathPattern.c_str(), 0, n - 1);
              plat::testing::InjectFault fail(o.op, c.pathPattern.c_str(), o.error, 1);
              return c.run();
            },
            &report, true);
      }
    }
  }
  return report;
}

}  // namespace qorhs_testing
