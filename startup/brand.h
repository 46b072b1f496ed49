// Branding an executable: its version texts, manifest and main icon group.
#pragma once
#include <plat/types.h>

constexpr DWORD kMaxIconImages = 64;

// An icon group as stored in RT_GROUP_ICON: 6-byte header and 14-byte entries.
struct QORHSIconGroup {
  DWORD count;
  BYTE bytes[6 + 14 * kMaxIconImages];
  DWORD size() const { return 6 + 14 * count; }
};

// The images of a group, entry i with the id and size of group entry i.
struct QORHSIconImages {
  DWORD count;
  BYTE* data[kMaxIconImages];  // heap blocks
  DWORD size[kMaxIconImages];
  WORD id[kMaxIconImages];
};
void FreeIconImages(QORHSIconImages* images);

// Version texts and the fixed file info from a settings block (16488 bytes).
// With an update handle the block is added to it; otherwise the function
// begins and ends its own update.
BOOL QORHSChangeVersion(const char* target, const BYTE* settings, HANDLE update);
// Replaces RT_MANIFEST 1 with text (length bytes); empty text removes it.
BOOL QORHSEmbedManifest(const char* target, const char* text, DWORD length);
// Replaces the "QORHS_MAIN" group (and its images) from an ".ico" or ".exe".
BOOL QORHSChangeIcon(const char* source, const char* target);
BOOL ReadIconGroupFromExe(const char* source, QORHSIconImages* images, QORHSIconGroup* group);
BOOL ReadIconGroupFromIco(const char* source, QORHSIconImages* images, QORHSIconGroup* group);
