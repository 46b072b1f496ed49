// Version texts, manifest and main icon group of an executable.
#include "startup/brand.h"

#include <plat/crt.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/thread.h>
#include <plat/version.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "startup/signature.h"
#include "startup/update_guard.h"
#include "package/vfs.h"

namespace {

// Rewrites three kinds of resources in an executable through the Windows resource update API:
// version block, manifest and main icon group. Version and manifest changes run as up to five
// attempts with a pause between them, and a failed attempt starts over with a fresh update unless
// the caller supplied the handle. An OwnUpdate guard holds each update begun here until Release
// hands it to EndUpdateResourceExt, so an early exit drops the pending changes. Icon changes first
// load the group and its images into memory from an .ico or .exe, then write both in one update.
constexpr int kAttempts = 5;
constexpr DWORD kRetryWait = 1000;
constexpr const char* kMainIcon = "QORHS_MAIN";
constexpr const char* kInternalName = "QORHS HTML Application Container 3.7.132 RELEASE";

// Built byte by byte, low byte first, so p needs no alignment: bytes 02 01 give 0x0102, which is
// 258.
WORD Get16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD Get32(const BYTE* p) {
  // Each byte is widened to DWORD before the shift, since shifting a promoted int by 24 could
  // reach its sign bit.
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// Reads the target's version block and rewrites it from the settings.
bool PatchVersionBlock(const char* target, const BYTE* settings, const DWORD parts[4], std::vector<uint8_t>* out) {
  DWORD zero = 0;
  DWORD size = GetFileVersionInfoSizeA(target, &zero);
  // A target without a version resource also gives size 0, so this function only changes an
  // existing block and never creates one.
  if (!size) return false;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoA(target, 0, size, block.data())) return false;
  plat::ver::Node root;
  VS_FIXEDFILEINFO fixed{};
  if (!plat::ver::ParseBlock(block.data(), block.size(), &root) || !plat::ver::GetFixed(root, &fixed)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  fixed.dwFileVersionMS = fixed.dwProductVersionMS = parts[0] * 65536u + parts[1];
  fixed.dwFileVersionLS = fixed.dwProductVersionLS = parts[2] * 65536u + parts[3];
  plat::ver::SetFixed(&root, fixed);
  const char* version = SettingsText(settings, sigfield::kVersion);
  const char* name = SettingsText(settings, sigfield::kName);
  struct Replace {
    const char16_t* key;
    std::string value;
  } table[] = {
      {u"CompanyName", SettingsText(settings, sigfield::kPublisherName)},
      {u"CompanyDescription", SettingsText(settings, sigfield::kPublisherDescription)},
      {u"ProductName", name},
      {u"ProductVersion", version},
      {u"FileVersion", version},
      {u"FileDescription", name},
      {u"InternalName", kInternalName},
  };
  // Walks each string table under StringFileInfo, so every language's table gets the same texts.
  // Only keys already present are replaced; a key the target lacks is not added. Other children of
  // the root pass into the rebuilt block untouched.
  for (plat::ver::Node& child : root.children) {
    if (child.key != u"StringFileInfo") continue;
    for (plat::ver::Node& strings : child.children) {
      for (plat::ver::Node& s : strings.children) {
        for (const Replace& r : table) {
          if (s.key != r.key) continue;
          // New storage of the new value's own size: a longer text never
          // overruns the old value's space.
          s.type = 1;
          s.value = plat::ver::TextValue(plat::ver::Utf8ToUtf16(r.value), 0);
        }
      }
    }
  }
  *out = plat::ver::BuildBlock(root);
  // The block's own length field is a 16-bit word, so a larger result could not state its size.
  if (out->size() > 0xFFFF) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

}  // namespace

void FreeIconImages(QORHSIconImages* images) {
  if (!images) return;
  // The second bound keeps the loop inside the arrays if count exceeds them. Blocks must come from
  // the process heap, as the two icon readers allocate them. Pointers and count are cleared, so a
  // repeated call frees nothing twice; the struct itself stays with the caller.
  for (DWORD i = 0; i < images->count && i < kMaxIconImages; ++i) {
    if (images->data[i]) HeapFree(GetProcessHeap(), 0, images->data[i]);
    images->data[i] = nullptr;
  }
  images->count = 0;
}

// With a caller's handle, success means only that the block was added to that update; nothing
// reaches the file until the caller ends it. Without one, success includes ending the update begun
// here.
BOOL QORHSChangeVersion(const char* target, const BYTE* settings, HANDLE update) {
  if (!target || !settings) return 0;
  const char* version = SettingsText(settings, sigfield::kVersion);
  DWORD parts[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  int n = std::sscanf(version, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  if (n >= 1 && n < 4) {
    LogPrint("QORHSChangeVersion: [FAILED] Incomplete version info \"%s\" - Version info MUST be in format \"x.x.x.x\"",
             version);
    return 0;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // No wait before the first attempt, so five failures cost four waits, about four seconds in
    // total.
    if (attempt) Sleep(kRetryWait);
    bool ok = false;
    try {
      // The guard stays empty when the caller passed an update, so leaving this scope cannot drop
      // the caller's handle.
      OwnUpdate own(update ? nullptr : BeginUpdateResourceA(target, FALSE));
      HANDLE h = update ? update : own.handle;
      std::vector<uint8_t> block;
      // The chain stops at the first failure, so UpdateResourceA sees a block only after it was
      // fully rebuilt. It is written as version resource 1 with language 0.
      ok = h && PatchVersionBlock(target, settings, parts, &block) &&
           UpdateResourceA(h, RT_VERSION, MAKEINTRESOURCEA(1), 0, block.data(), static_cast<DWORD>(block.size()));
      // Release comes first because ending an update uses up its handle; the guard must not drop
      // it a second time.
      if (ok && own.handle) ok = EndUpdateResourceExt(own.Release()) != 0;
    } catch (const std::bad_alloc&) {
      ok = false;  // an update this call began goes with its guard
    }
    if (ok) return 1;
    LogPrint("QORHSChangeVersion: Failed - Retrying in %d ms", static_cast<int>(kRetryWait));
  }
  return 0;
}

// One attempt of QORHSEmbedManifest: removes the manifest, then writes the
// new one; true when the last step ended.
bool EmbedManifestOnce(const char* target, const char* text, DWORD length) {
  OwnUpdate h(BeginUpdateResourceA(target, FALSE));
  if (!h.handle) {
    LogPrint("QORHSEmbedManifest: #1 BeginUpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()),
             target);
    return false;
  }
  // Null data with size 0 tells UpdateResourceA to delete the entry rather than store an empty
  // one.
  if (!UpdateResourceA(h.handle, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, nullptr, 0)) {
    LogPrint("QORHSEmbedManifest: #1 UpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()),
             target);
    return false;
  }
  // The removal is written to the file as an update of its own before the new text is considered.
  // A failure after this point therefore leaves the target without this manifest.
  if (!EndUpdateResourceExt(h.Release())) {
    LogPrint("QORHSEmbedManifest: #1 EndUpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()),
             target);
    return false;
  }
  // Empty text counts as success here, because the removal was all the caller asked for.
  if (!text || !length || !text[0]) {
    LogPrint("QORHSEmbedManifest: #2 - Contents is Empty");
    return true;
  }
  OwnUpdate h2(BeginUpdateResourceA(target, FALSE));
  if (!h2.handle) {
    LogPrint("QORHSEmbedManifest: #2 BeginUpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()),
             target);
    return true;  // the removal ended; the old manifest is gone
  }
  // The precision limits the output to length characters, so text need not end in a zero.
  LogPrint("QORHSEmbedManifest: #2 - Contents: \"%.*s\"", static_cast<int>(length), text);
  if (!UpdateResourceA(h2.handle, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, const_cast<char*>(text), length)) {
    LogPrint("QORHSEmbedManifest: #2 UpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()),
             target);
    return true;
  }
  // A failure here returns false, unlike the two before it, so the caller's loop runs the whole
  // attempt again, starting with the removal.
  if (!EndUpdateResourceExt(h2.Release())) {
    LogPrint("QORHSEmbedManifest: #2 EndUpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()),
             target);
    return false;
  }
  return true;
}

BOOL QORHSEmbedManifest(const char* target, const char* text, DWORD length) {
  if (!target) return 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) Sleep(kRetryWait);
    bool ended = false;
    try {
      // Both steps are repeated on each attempt; text stays owned by the caller and must remain
      // valid through all of them.
      ended = EmbedManifestOnce(target, text, length);
    } catch (const std::bad_alloc&) {
      ended = false;  // the update in hand goes with its guard
    }
    if (ended) return 1;
    LogPrint("QORHSEmbedManifest: Failed - Retrying in %d ms", static_cast<int>(kRetryWait));
  }
  return 0;
}

BOOL ReadIconGroupFromIco(const char* source, QORHSIconImages* images, QORHSIconGroup* group) {
  if (!source || !images || !group) return 0;
  // Counts are zeroed before anything can fail, so a caller may pass the images to FreeIconImages
  // after any result.
  images->count = 0;
  group->count = 0;
  if (_strnicmp(source, "qor:", 4) == 0) source += 4;
  HANDLE file = CreateFileExt(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, TRUE);
  if (!file || file == INVALID_HANDLE_VALUE) return 0;
  bool ok = false;
  try {
    DWORD fileSize = VFSGetFileSize(file);
    BYTE header[6];
    DWORD read = 0;
    // An .ico file starts with three 16-bit words: reserved 0, type 1 for icons (2 would be a
    // cursor), then the number of images.
    ok = VFSReadFile(6, file, header, &read) && read == 6 && Get16(header) == 0 && Get16(header + 2) == 1;
    DWORD count = ok ? Get16(header + 4) : 0;
    // The icon tables hold at most kMaxIconImages entries.
    if (count == 0 || count > kMaxIconImages) ok = false;
    std::vector<BYTE> entries(16 * static_cast<size_t>(count));
    if (ok) ok = VFSReadFile(16 * count, file, entries.data(), &read) && read == 16 * count;
    if (ok) {
      std::memcpy(group->bytes, header, 6);
      for (DWORD i = 0; i < count && ok; ++i) {
        const BYTE* e = entries.data() + 16 * i;
        DWORD size = Get32(e + 8), offset = Get32(e + 12);
        // Offset is compared first so that fileSize - offset cannot wrap below zero. In a
        // 1000-byte file, offset 900 leaves 100 bytes, so an image of size 200 is refused before
        // memory is allocated for it.
        if (size == 0 || fileSize == INVALID_FILE_SIZE || offset > fileSize || size > fileSize - offset) {
          ok = false;
          break;
        }
        BYTE* g = group->bytes + 6 + 14 * i;
        // File entries are 16 bytes and resource entries 14, but the first 12 bytes are laid out
        // alike. Only the tail differs: a 4-byte file offset there, a 2-byte resource id here.
        std::memcpy(g, e, 12);
        // An .ico carries no resource ids, so images are numbered from 1 in file order; the id is
        // stored low byte first.
        WORD id = static_cast<WORD>(i + 1);
        g[12] = static_cast<BYTE>(id);
        g[13] = static_cast<BYTE>(id >> 8);
        images->data[i] = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_GENERATE_EXCEPTIONS, size));
        images->size[i] = size;
        images->id[i] = id;
        // Count is raised before the pixels are read, so a failed read still leaves this block
        // within reach of FreeIconImages.
        images->count = i + 1;
        // Seeks for each image, since entries may point anywhere in the file and in any order.
        ok = VFSSetFilePointer(file, 0, static_cast<LONG>(offset)) != INVALID_SET_FILE_POINTER &&
             VFSReadFile(size, file, images->data[i], &read) && read == size;
      }
      group->count = count;
    }
  } catch (const std::bad_alloc&) {
    ok = false;  // the images read so far go below
  }
  VFSCloseHandle(&file);
  if (!ok) {
    FreeIconImages(images);
    group->count = 0;
  }
  return ok ? 1 : 0;
}

BOOL ReadIconGroupFromExe(const char* source, QORHSIconImages* images, QORHSIconGroup* group) {
  if (!source || !images || !group) return 0;
  images->count = 0;
  group->count = 0;
  // Loaded as data only: the resources can be read, but no code of the source is run and its
  // imports are not resolved.
  HMODULE m = LoadLibraryExA(source, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return 0;
  bool ok = false;
  try {
    HRSRC r = FindResourceA(m, kMainIcon, RT_GROUP_ICON);
    const BYTE* g = r ? static_cast<const BYTE*>(LockResource(LoadResource(m, r))) : nullptr;
    DWORD size = r ? SizeofResource(m, r) : 0;
    if (g && size >= 6) {
      DWORD count = Get16(g + 4);
      // The resource must be long enough for all the entries it announces: two images need 6 + 14
      // * 2 = 34 bytes. The upper limit also keeps the copy within group->bytes.
      if (count > 0 && count <= kMaxIconImages && size >= 6 + 14 * count) {
        ok = true;
        std::memcpy(group->bytes, g, 6 + 14 * count);
        for (DWORD i = 0; i < count && ok; ++i) {
          // The last two bytes of a 14-byte entry name the RT_ICON resource. These ids are kept as
          // they are, so the copied group still matches its images.
          WORD id = Get16(g + 6 + 14 * i + 12);
          HRSRC ir = FindResourceA(m, MAKEINTRESOURCEA(id), RT_ICON);
          const BYTE* img = ir ? static_cast<const BYTE*>(LockResource(LoadResource(m, ir))) : nullptr;
          DWORD isize = ir ? SizeofResource(m, ir) : 0;
          if (!img || !isize) {
            ok = false;
            break;
          }
          images->data[i] = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_GENERATE_EXCEPTIONS, isize));
          // The images are copied because the resource memory belongs to the module and is gone
          // after FreeLibrary.
          std::memcpy(images->data[i], img, isize);
          images->size[i] = isize;
          images->id[i] = id;
          images->count = i + 1;
        }
        group->count = count;
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;  // the images copied so far go below
  }
  FreeLibrary(m);
  if (!ok) {
    FreeIconImages(images);
    group->count = 0;
  }
  return ok ? 1 : 0;
}

BOOL QORHSChangeIcon(const char* source, const char* target) {
  if (!source || !target) return 0;
  size_t len = std::strlen(source);
  QORHSIconImages images{};
  QORHSIconGroup group{};
  BOOL loaded = 0;
  // The extension alone, in any case, selects the reader; other sources fail. The length test also
  // requires at least one character before the extension.
  if (len > 4 && _stricmp(source + len - 4, ".ico") == 0) {
    loaded = ReadIconGroupFromIco(source, &images, &group);
  } else if (len > 4 && _stricmp(source + len - 4, ".exe") == 0) {
    loaded = ReadIconGroupFromExe(source, &images, &group);
  }
  if (!loaded) return 0;
  BOOL result = 0;
  try {
    HMODULE m = LoadLibraryExA(target, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // The target must already hold this group in language 0, the language written below; otherwise
    // no update is begun.
    bool hasGroup = m && FindResourceExA(m, RT_GROUP_ICON, kMainIcon, 0) != nullptr;
    // Unloaded before the update begins, since a file still mapped by this process could not be
    // rewritten.
    if (m) FreeLibrary(m);
    for (int attempt = 0; hasGroup && attempt < kAttempts && !result; ++attempt) {
      if (attempt) Sleep(kRetryWait);
      OwnUpdate h(BeginUpdateResourceA(target, FALSE));
      if (!h.handle) continue;
      bool ok = UpdateResourceA(h.handle, RT_GROUP_ICON, kMainIcon, 0, group.bytes, group.size()) != 0;
      // Images go into the same update as the group, so both reach the file together or not at
      // all. An icon in the target with the same id and language is replaced.
      for (DWORD i = 0; ok && i < images.count; ++i)
        ok = UpdateResourceA(h.handle, RT_ICON, MAKEINTRESOURCEA(images.id[i]), 0, images.data[i], images.size[i]) != 0;
      if (!ok) continue;  // the guard drops the update
      result = EndUpdateResourceExt(h.Release());
      // A failed end is final, while a failed begin or a failed resource call uses up one attempt
      // and goes on.
      if (!result) break;
    }
  } catch (const std::bad_alloc&) {
    result = 0;  // the update in hand goes with its guard
  }
  FreeIconImages(&images);
  return result;
}
