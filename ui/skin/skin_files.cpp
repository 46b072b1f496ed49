// Release of cached images and the BMP file writer.
#include "ui/skin/skin.h"

#include "core/heap.h"
#include "core/list.h"
#include "package/vfs.h"

#include <plat/file.h>
#include <plat/heap.h>

#include <cstring>
#include <vector>

LONG ImageListItemFree(LLITEM* item, void*) {
  if (!IsLLItem(item)) return 0;
  HANDLE handle = item->value;
  item->value = nullptr;
  // Icons go with their mask and colour bitmaps; anything else is a graphics object.
  DestroyImageHandle(handle);
  return 1;
}

namespace {

WORD RoundBitCount(unsigned bits) {
  for (WORD b : {1, 4, 8, 16, 24}) {
    if (bits <= b) return b;
  }
  return 32;
}

}  // namespace

BOOL SaveBitmapFile(HBITMAP bitmap, const char* path) {
  if (!bitmap || !path || !*path) return FALSE;
  // 1. The bitmap's information: header and room for the colour table.
  std::vector<BYTE> infoBlock(sizeof(BITMAPINFOHEADER) + 4 * 256, 0);
  auto* info = reinterpret_cast<BITMAPINFO*>(infoBlock.data());
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  HDC screen = GetDC(nullptr);
  if (!GetDIBits(screen, bitmap, 0, 0, nullptr, info, DIB_RGB_COLORS)) {
    ReleaseDC(nullptr, screen);
    return FALSE;
  }
  BITMAPINFOHEADER h = info->bmiHeader;
  LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  WORD bits = RoundBitCount(static_cast<unsigned>(h.biPlanes) * h.biBitCount);
  // Sizes in 64 bits: what a BMP's 32-bit fields cannot hold is refused.
  uint64_t colors = bits < 24 ? (uint64_t{1} << bits) : 0;
  uint64_t imageSize = ((static_cast<uint64_t>(bits) * static_cast<uint64_t>(h.biWidth) + 31) / 32) * 4 *
                       static_cast<uint64_t>(height);
  uint64_t offset = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + 4 * colors;
  if (h.biWidth <= 0 || height <= 0 || offset + imageSize > 0xFFFFFFFFull) {
    ReleaseDC(nullptr, screen);
    return FALSE;
  }
  infoBlock.assign(sizeof(BITMAPINFOHEADER) + 4 * static_cast<size_t>(colors ? colors : 1), 0);
  info = reinterpret_cast<BITMAPINFO*>(infoBlock.data());
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biHeight = height;  // bottom-up rows
  h.biPlanes = 1;
  h.biBitCount = bits;
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(imageSize);
  h.biXPelsPerMeter = h.biYPelsPerMeter = 0;
  h.biClrUsed = static_cast<DWORD>(colors);
  h.biClrImportant = 0;
  info->bmiHeader = h;

  // 2. The file.
  HANDLE file = CreateFileExt(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FALSE);
  if (file == INVALID_HANDLE_VALUE) {
    ReleaseDC(nullptr, screen);
    return FALSE;
  }
  // 3. and 4. The pixel rows and the colour table.
  BYTE* pixels = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(imageSize ? imageSize : 1)));
  // The file this call made (or emptied) goes again when it is not written
  // whole; whatever path form named it.
  auto discard = [&file] {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    VFSCloseHandle(&file);
  };
  if (!pixels || GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels, info, DIB_RGB_COLORS) != height) {
    if (pixels) HeapFree(GetProcessHeap(), 0, pixels);
    ReleaseDC(nullptr, screen);
    discard();
    return FALSE;
  }
  // 5. File header, information header with the colour table, rows.
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfSize = static_cast<DWORD>(offset + imageSize);
  fh.bfOffBits = static_cast<DWORD>(offset);
  // A write that fails (a disk error, a file of the read-only virtual file
  // system) makes the answer 0: the file is not whole.
  auto write = [&](const void* data, DWORD count) {
    DWORD written = 0;
    return VFSWriteFile(&written, file, data, count) && written == count;
  };
  const DWORD infoSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + 4 * colors);
  BOOL ok = write(&fh, sizeof fh) && write(infoBlock.data(), infoSize) &&
            write(pixels, static_cast<DWORD>(imageSize));
  // 6.
  ReleaseDC(nullptr, screen);
  if (ok) {
    VFSCloseHandle(&file);
  } else {
    discard();
  }
  HeapFree(GetProcessHeap(), 0, pixels);
  return ok ? TRUE : FALSE;
}
