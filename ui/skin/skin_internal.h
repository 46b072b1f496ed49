// Key access of the skin readers: keys of section "#class" of the skin's
// definition list, values cut to the 260-character work buffer.
#pragma once
#include "ui/skin/skin.h"

#include <string>

namespace qorhs::skin {

constexpr char kClassSection[] = "#class";

struct Value {
  bool found = false;
  char text[kSkinValueMax] = "";  // "" when absent
};

bool HasKey(QORBASESKIN* skin, const std::string& key);
Value Get(QORBASESKIN* skin, const std::string& key);
// Whole-word test, case-sensitive (StrFindListItem).
bool HasWord(const char* value, const char* word);

// Readers that keep the field when the key is absent.
void ReadText(QORBASESKIN* skin, const std::string& key, SkinHeapText* out);
void ReadNumber(QORBASESKIN* skin, const std::string& key, LONG* out);
void ReadColor(QORBASESKIN* skin, const std::string& key, DWORD* out, BOOL modifiers);
void ReadRect(QORBASESKIN* skin, const std::string& key, RECT* out);
void ReadPoint(QORBASESKIN* skin, const std::string& key, POINT* out);
// "YES" or "TRUE" in any case; absent keeps.
void ReadBoolean(QORBASESKIN* skin, const std::string& key, LONG* out);

}  // namespace qorhs::skin
