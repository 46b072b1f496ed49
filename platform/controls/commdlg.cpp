// The open, save and folder dialogs over the dialog manager, the standard
// controls and the list view.
#include <plat/boxes.h>
#include <plat/codepage.h>
#include <plat/commdlg.h>
#include <plat/dialog.h>
#include <plat/heap.h>
#include <plat/listview.h>
#include <plat/stdctl.h>
#include <plat/testing/commdlg.h>

#include <fnmatch.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace commdlg_impl {

namespace fs = std::filesystem;

// One value per thread, so CommDlgExtendedError reports on the dialog its own thread ran last.
// FileDialog and Run set it to 0 at the start and write it only on a failure, so FALSE with 0 here
// means the user cancelled.
thread_local DWORD t_lastError = 0;

// The dialogs made while a test watches.
struct Watch {
  // Guards both dialogs and active: dialogs are announced on the thread that runs them, while a
  // test waits on another.
  std::mutex lock;
  std::condition_variable made;
  std::deque<HWND> dialogs;
  bool active = false;
};
Watch& TheWatch() {
  static Watch w;
  return w;
}
// Called at the very end of WM_INITDIALOG, so whoever takes the handle from the queue finds the
// list filled and the name set. Message boxes made by ScreenBox are not announced.
void Announce(HWND dialog) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> hold(w.lock);
  if (!w.active) return;
  w.dialogs.push_back(dialog);
  w.made.notify_all();
}

// ---- the template ----

class Template {
 public:
  // Writes the DLGTEMPLATE header field by field: style, extended style, item count, position and
  // size, menu, class, title. The point size and face name at the end are there because DS_SETFONT
  // is set; without that style they would be read as the first item.
  Template(const char* title, short cx, short cy) {
    Dword(WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT);
    Dword(0);
    // Remembers where the item count lies, here byte 8 after the two DWORDs, so that Item can
    // raise it in place.
    countAt_ = bytes_.size();
    Word(0);
    for (short v : {short(0), short(0), cx, cy}) Word(static_cast<WORD>(v));
    Word(0);  // no menu
    Word(0);  // the dialog class
    Str(title);
    Word(8);
    Str("MS Shell Dlg");
  }
  // Appends one DLGITEMTEMPLATE. Each item must start on a DWORD boundary, hence the padding
  // first; the closing zero word says there is no creation data.
  void Item(const char* cls, int id, DWORD style, short x, short y, short cx, short cy, const char* text) {
    while (bytes_.size() % 4) bytes_.push_back(0);
    Dword(WS_CHILD | WS_VISIBLE | style);
    Dword(0);
    for (short v : {x, y, cx, cy}) Word(static_cast<WORD>(v));
    Word(static_cast<WORD>(id));
    Str(cls);
    Str(text);
    Word(0);
    ++count_;
    // Only the low byte of the count is patched, which is enough up to 255 items; the file and
    // folder dialogs use at most seven.
    bytes_[countAt_] = static_cast<BYTE>(count_);
  }
  // Copies the bytes into DWORD storage because the dialog manager wants an aligned template,
  // rounding up: 10 bytes take 3 DWORDs. The pointer lives only until the next Get or the end of
  // this Template, so call it after the last Item.
  const DLGTEMPLATE* Get() {
    aligned_.assign((bytes_.size() + 3) / 4, 0);
    std::memcpy(aligned_.data(), bytes_.data(), bytes_.size());
    return reinterpret_cast<const DLGTEMPLATE*>(aligned_.data());
  }

 private:
  void Word(WORD w) {
    bytes_.push_back(static_cast<BYTE>(w));
    bytes_.push_back(static_cast<BYTE>(w >> 8));
  }
  void Dword(DWORD d) {
    Word(static_cast<WORD>(d));
    Word(static_cast<WORD>(d >> 16));
  }
  // Widens each byte to one 16-bit unit without any code page conversion. The unsigned cast keeps
  // bytes from 0x80 up from being sign-extended: 0xE3 becomes 0x00E3, not 0xFFE3.
  void Str(const char* s) {
    for (; *s; ++s) Word(static_cast<unsigned char>(*s));
    Word(0);
  }
  std::vector<BYTE> bytes_;
  std::vector<DWORD> aligned_;
  size_t countAt_ = 0;
  int count_ = 0;
};

// ---- the dialog's state ----

enum class Kind { kOpen, kSave, kFolder };

struct Entry {
  std::string name;
  bool folder = false;
};

// Lives on the stack of FileDialog or SHBrowseForFolderA while the modal dialog runs, and
// DialogProc reaches it through DWLP_USER. ofn is set for open and save, bi for the folder dialog,
// so check kind before using either.
struct State {
  Kind kind = Kind::kOpen;
  OPENFILENAMEA* ofn = nullptr;
  BROWSEINFOA* bi = nullptr;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
  // Zero-based index into filters, whereas the caller's nFilterIndex counts from 1. It stays 0
  // when there are no filters, so test filters for empty before indexing.
  int filter = 0;
  std::vector<Entry> entries;  // row parameter = index + 1
  std::string initialName;
  std::string chosen;  // folder dialog: the chosen path
  // What Run hands back when the dialog ends with 1. It can be FALSE even then, when the choice
  // did not fit the caller's buffer.
  BOOL answer = FALSE;
};

// An absolute name replaces the folder, so a full path can be typed: "/a" with "b" gives "/a/b",
// "/" with "b" gives "/b", and "/a" with "/c" gives "/c".
std::string Joined(const std::string& folder, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Resolves links and dot parts as far as the path exists, and falls back to a purely textual
// cleanup on an error. This is what makes the ".." row work: "/a/b/.." becomes "/a". Trailing
// slashes go, but the root keeps its own.
std::string Clean(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  std::string s = ec ? fs::path(path).lexically_normal().string() : p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string("/") : s;
}

// The error_code overload does not throw on a missing or unreadable path; such a path simply
// counts as no folder.
bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}
// Anything that exists and is not a directory counts as a file, not just regular files.
bool IsFile(const std::string& path) {
  std::error_code ec;
  const fs::path p(path);
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// For "  a b " the first kept character is at 2 and the last at 4, so 3 characters remain: "a b".
// Text of blanks alone returns early, since there is no first position to count from.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The extra byte makes room for the terminator GetWindowTextA writes; resizing to the returned
// count drops it again. A null window reads as empty text, which FolderOk relies on when the
// dialog has no name field.
std::string TextOf(HWND hwnd) {
  if (hwnd == nullptr) return "";
  std::string s(static_cast<size_t>(GetWindowTextLengthA(hwnd)) + 1, '\0');
  s.resize(static_cast<size_t>(GetWindowTextA(hwnd, s.data(), static_cast<int>(s.size()))));
  return s;
}

// Windows' "*.*" means every name.
bool Matches(const std::string& patterns, const std::string& name) {
  // Walks the patterns between semicolons. For "*.txt;*.log" the pieces start at 0 and 6, and the
  // next start, 12, lies past the size of 11 and ends the loop. Empty pieces match nothing.
  size_t at = 0;
  while (at <= patterns.size()) {
    size_t end = patterns.find(';', at);
    if (end == std::string::npos) end = patterns.size();
    std::string p = Trim(patterns.substr(at, end - at));
    // Taken literally, "*.*" would demand a dot and hide a name such as "README".
    if (p == "*.*") p = "*";
    // With no flags set, fnmatch tells upper from lower case, so "*.TXT" does not match "a.txt".
    if (!p.empty() && fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The filter is a run of NUL-terminated strings in pairs, closed by an empty one:
// "Text\0*.txt\0All\0*.*\0\0" gives two pairs. The strings are copied, so the state does not lean
// on the caller's memory afterwards.
void ReadFilters(State* s) {
  const char* f = s->ofn->lpstrFilter;
  if (f == nullptr) return;
  while (*f != 0) {
    std::string description = f;
    f += description.size() + 1;
    std::string patterns = f;
    s->filters.emplace_back(description, patterns);
    // Empty patterns mean the closing NUL is already reached, as in "Text\0\0"; stepping further
    // would read past the list.
    if (*f == 0) break;
    f += patterns.size() + 1;
  }
  // Index 0 is treated like 1, the first filter; an index beyond the list falls back to the first
  // as well.
  const DWORD index = s->ofn->nFilterIndex == 0 ? 1 : s->ofn->nFilterIndex;
  s->filter = index <= s->filters.size() ? static_cast<int>(index) - 1 : 0;
}

// Rebuilds the rows and s->entries together from s->folder and the current filter. The two must
// change as one, because each row carries a number that points into entries. References into
// entries do not survive this call.
void Fill(HWND dialog, State* s) {
  HWND list = GetDlgItem(dialog, QOR_DLG_LIST);
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  s->entries.clear();
  std::vector<Entry> folders, files;
  std::error_code ec;
  // bi is looked at only for the folder dialog, where it is set; the file dialogs get their files
  // through the first test.
  const bool withFiles = s->kind != Kind::kFolder || (s->bi->ulFlags & BIF_BROWSEINCLUDEFILES) != 0;
  // Construction and increment both report through ec instead of throwing. A folder that cannot be
  // read gives no entries of its own, and an error halfway keeps what was read so far.
  for (fs::directory_iterator it(fs::path(s->folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names starting with a dot are not listed, though they can still be typed.
    if (name.empty() || name[0] == '.') continue;
    // Kept apart from ec so that one entry whose type cannot be read does not end the whole loop;
    // it is then treated as a file.
    std::error_code kindError;
    if (it->is_directory(kindError)) {
      folders.push_back({name, true});
    } else if (withFiles) {
      // The folder dialog has no filter box, so its files, when wanted, are listed unfiltered.
      if (s->kind == Kind::kFolder || s->filters.empty() ||
          Matches(s->filters[static_cast<size_t>(s->filter)].second, name))
        files.push_back({name, false});
    }
  }
  auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  // The root has no parent to go to. Elsewhere this entry goes ahead of the sorted ones, so it is
  // always the first row.
  if (s->folder != "/") s->entries.push_back({"..", true});
  s->entries.insert(s->entries.end(), folders.begin(), folders.end());
  s->entries.insert(s->entries.end(), files.begin(), files.end());
  for (size_t i = 0; i < s->entries.size(); ++i) {
    // The slash that marks a folder is for the screen only; entries keep the bare name, which is
    // what Joined needs.
    std::string text = s->entries[i].name + (s->entries[i].folder && s->entries[i].name != ".." ? "/" : "");
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = static_cast<int>(i);
    item.pszText = text.data();
    // The index is stored plus one, so that a parameter of 0 cannot pass for the first entry;
    // Selected subtracts it again.
    item.lParam = static_cast<LPARAM>(i + 1);
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  SetWindowTextA(GetDlgItem(dialog, QOR_DLG_FOLDERTEXT), s->folder.c_str());
}

// Empties the name field as well, since a name left there would take precedence over the selection
// in the new folder at the next OK.
void Navigate(HWND dialog, State* s, const std::string& folder) {
  s->folder = Clean(folder);
  SetWindowTextA(GetDlgItem(dialog, QOR_DLG_NAME), "");
  Fill(dialog, s);
}

// The selected rows' entries, in list order.
std::vector<Entry> Selected(HWND dialog, const State* s) {
  // Holds copies, not references: callers go on to Navigate, and Fill clears s->entries.
  std::vector<Entry> out;
  HWND list = GetDlgItem(dialog, QOR_DLG_LIST);
  // Starting at -1 asks for the first selected row; each further call looks after the row just
  // found, until the list answers -1.
  for (int row = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
       row >= 0; row = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED))) {
    LVITEMA item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    if (!SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) continue;
    // A parameter of 0 wraps round to a huge index here, so the range test below drops it.
    const size_t index = static_cast<size_t>(item.lParam) - 1;
    if (index < s->entries.size()) out.push_back(s->entries[index]);
  }
  return out;
}

// "Abrir pasta": the folder typed in the name field, else the selected one.
void OpenFolder(HWND dialog, State* s) {
  // Typed text wins over the selection, and when it names no folder the dialog beeps and stays put
  // instead of trying the selected row.
  const std::string typed = Trim(TextOf(GetDlgItem(dialog, QOR_DLG_NAME)));
  if (!typed.empty()) {
    const std::string path = Joined(s->folder, typed);
    if (IsFolder(path)) Navigate(dialog, s, path);
    else MessageBeep(0);
    return;
  }
  const std::vector<Entry> selected = Selected(dialog, s);
  if (selected.size() == 1 && selected[0].folder) Navigate(dialog, s, Joined(s->folder, selected[0].name));
  else MessageBeep(0);
}

// Names typed as "a" "b" (several files) or one name.
std::vector<std::string> TypedNames(const std::string& typed) {
  std::vector<std::string> names;
  // Only a leading quote switches to the list form; otherwise the text is one name, spaces and
  // later quotes included.
  if (typed.empty() || typed[0] != '"') {
    names.push_back(typed);
    return names;
  }
  size_t at = 0;
  // Takes quotes in pairs: in "a" "b c" they lie at 0 and 2, then at 4 and 8, giving a and b c.
  // What lies between pairs is ignored, an empty pair adds no name, and a last quote without a
  // partner ends the search.
  while ((at = typed.find('"', at)) != std::string::npos) {
    const size_t end = typed.find('"', at + 1);
    if (end == std::string::npos) break;
    if (end > at + 1) names.push_back(typed.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return names;
}

// Borrows the dialog's own title as the caption, so a warning matches a title the caller chose.
void Warn(HWND dialog, const std::string& text) {
  MessageBoxA(dialog, text.c_str(), TextOf(dialog).c_str(), MB_OK | MB_ICONEXCLAMATION);
}

// Writes the choice into the record; false (and the error) when it does
// not fit.
bool WriteChoice(State* s, const std::vector<std::string>& names) {
  OPENFILENAMEA* ofn = s->ofn;
  std::string buffer;
  WORD offset = 0, extension = 0;
  // One name is written as a full path. For "/a/b.txt" the name starts at 3 and the extension at
  // 5, both counted in characters from the start of the path.
  if (names.size() == 1) {
    const std::string path = Joined(s->folder, names[0]);
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    buffer = path;
    buffer.push_back('\0');
    // The offsets are 16-bit fields, so a longer path could not be described even in a large
    // enough buffer.
    if (path.size() > 0xFFFF) {
      t_lastError = FNERR_BUFFERTOOSMALL;
      return false;
    }
    offset = static_cast<WORD>(nameAt);
    // A dot counts only after the name's first character, so neither "/a.d/b" nor "/a/.rc" has an
    // extension. The offset then points at the terminating NUL.
    extension = static_cast<WORD>(dot != std::string::npos && dot > nameAt ? dot + 1 : path.size());
  } else {
    // Several names are written as the folder, each name and a closing empty string: "/a" with x
    // and y gives "/a\0x\0y\0\0" and a name offset of 3. The extension offset stays 0.
    buffer = s->folder;
    buffer.push_back('\0');
    offset = static_cast<WORD>(std::min<size_t>(buffer.size(), 0xFFFF));
    for (const std::string& n : names) {
      buffer += n;
      buffer.push_back('\0');
    }
    buffer.push_back('\0');
  }
  // buffer.size() already counts the terminators, so an exact fit is accepted.
  if (ofn->lpstrFile == nullptr || buffer.size() > ofn->nMaxFile) {
    t_lastError = FNERR_BUFFERTOOSMALL;
    if (ofn->lpstrFile != nullptr && ofn->nMaxFile >= 2) {
      // On a short buffer its first two bytes carry the size needed, low byte first and capped at
      // 65535: 300 is stored as 0x2C, 0x01. The caller must read them as a number, not as text.
      const size_t need = std::min<size_t>(buffer.size(), 0xFFFF);
      ofn->lpstrFile[0] = static_cast<char>(need & 0xFF);
      ofn->lpstrFile[1] = static_cast<char>(need >> 8);
    }
    return false;
  }
  std::memcpy(ofn->lpstrFile, buffer.data(), buffer.size());
  ofn->nFileOffset = offset;
  ofn->nFileExtension = extension;
  // Turned back into the caller's count from 1; with no filters the caller's value is left as it
  // was.
  ofn->nFilterIndex = s->filters.empty() ? ofn->nFilterIndex : static_cast<DWORD>(s->filter + 1);
  if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
    // Cutting the path at offset gives the bare name even when a path was typed. For several names
    // the title is empty, and a long title is cut to leave room for its terminator.
    const std::string title = names.size() == 1 ? Joined(s->folder, names[0]).substr(offset) : std::string();
    const size_t n = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
    std::memcpy(ofn->lpstrFileTitle, title.data(), n);
    ofn->lpstrFileTitle[n] = 0;
  }
  return true;
}

// Either moves into a folder, refuses with a beep or a warning and leaves the dialog open, or
// writes the choice and ends the dialog. Every name passes its checks before anything reaches the
// caller's record.
void FileOk(HWND dialog, State* s) {
  const std::string typed = Trim(TextOf(GetDlgItem(dialog, QOR_DLG_NAME)));
  // The multi-select flag counts for opening only; a save dialog always answers one name.
  const bool multi = s->kind == Kind::kOpen && (s->ofn->Flags & OFN_ALLOWMULTISELECT) != 0;
  std::vector<std::string> names;
  if (typed.empty()) {
    const std::vector<Entry> selected = Selected(dialog, s);
    if (selected.size() == 1 && selected[0].folder) {
      Navigate(dialog, s, Joined(s->folder, selected[0].name));
      return;
    }
    // Folders among several selected rows are skipped, so a selection of folders alone ends in the
    // beep below.
    for (const Entry& e : selected)
      if (!e.folder) names.push_back(e.name);
  } else {
    names = TypedNames(typed);
    // A typed folder is entered rather than answered, as with a single selected folder above.
    if (names.size() == 1 && IsFolder(Joined(s->folder, names[0]))) {
      Navigate(dialog, s, Joined(s->folder, names[0]));
      return;
    }
  }
  if (names.empty()) {
    MessageBeep(0);
    return;
  }
  // Without multi-select the first name is taken and the others are dropped without a message.
  if (!multi && names.size() > 1) names.resize(1);
  // Several names are names within the listed folder.
  if (names.size() > 1)
    for (const std::string& n : names)
      if (n.find('/') != std::string::npos) {
        Warn(dialog, n + "\nNome de arquivo inválido.");
        return;
      }
  for (const std::string& n : names) {
    const std::string path = Joined(s->folder, n);
    const std::string parent = fs::path(path).parent_path().string();
    // Checks the parent of the full path, so a typed "sub/x.txt" needs "sub" to exist inside the
    // listed folder.
    if ((s->ofn->Flags & OFN_PATHMUSTEXIST) && !IsFolder(parent.empty() ? "/" : parent)) {
      Warn(dialog, path + "\nO caminho não existe.");
      return;
    }
    if (s->kind == Kind::kOpen && (s->ofn->Flags & OFN_FILEMUSTEXIST) && !IsFile(path)) {
      Warn(dialog, path + "\nArquivo não encontrado.");
      return;
    }
    if (s->kind == Kind::kSave && (s->ofn->Flags & OFN_OVERWRITEPROMPT) && IsFile(path)) {
      const std::string ask = path + " já existe.\nDeseja substituí-lo?";
      // Any answer but Yes returns to the dialog with the typed name still there.
      if (MessageBoxA(dialog, ask.c_str(), TextOf(dialog).c_str(), MB_YESNO | MB_ICONEXCLAMATION) != IDYES) return;
    }
  }
  // The dialog ends even when the choice does not fit; the caller then gets FALSE with the error
  // that WriteChoice left in t_lastError.
  s->answer = WriteChoice(s, names) ? TRUE : FALSE;
  EndDialog(dialog, 1);
}

// Text in the name field comes first, then a single selected row, then the folder being shown.
// Without BIF_EDITBOX there is no name field, so the text reads as empty.
void FolderOk(HWND dialog, State* s) {
  const bool files = (s->bi->ulFlags & BIF_BROWSEINCLUDEFILES) != 0;
  const std::string typed = Trim(TextOf(GetDlgItem(dialog, QOR_DLG_NAME)));
  std::string path;
  if (!typed.empty()) {
    path = Joined(s->folder, typed);
    if (!IsFolder(path) && !(files && IsFile(path))) {
      Warn(dialog, path + "\nA pasta não existe.");
      return;
    }
  } else {
    const std::vector<Entry> selected = Selected(dialog, s);
    // No selection, or several rows, means the listed folder itself. A selected ".." gives
    // "/a/b/..", which Clean below turns into "/a".
    path = selected.size() == 1 ? Joined(s->folder, selected[0].name) : s->folder;
  }
  s->chosen = Clean(path);
  s->answer = TRUE;
  EndDialog(dialog, 1);
}

INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the state, and some messages come before that; the cases
  // below test for it.
  auto* s = reinterpret_cast<State*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      s = reinterpret_cast<State*>(lParam);
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      if (s->kind != Kind::kFolder) {
        HWND combo = GetDlgItem(dialog, QOR_DLG_FILTER);
        for (const auto& f : s->filters)
          SendMessageA(combo, CB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(f.first.c_str()));
        if (!s->filters.empty()) SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(s->filter), 0);
      }
      Fill(dialog, s);
      SetWindowTextA(GetDlgItem(dialog, QOR_DLG_NAME), s->initialName.c_str());
      // The caller's callback runs once the list and name are in place, so it may already work on
      // the dialog. This is the only message sent to it here.
      if (s->kind == Kind::kFolder && s->bi->lpfn != nullptr) s->bi->lpfn(dialog, BFFM_INITIALIZED, 0, s->bi->lParam);
      Announce(dialog);
      return TRUE;
    }
    case WM_COMMAND: {
      if (s == nullptr) return FALSE;
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      // A code of 0 is a button click, and also what Enter and Escape send, so both ways arrive
      // here.
      if (id == IDOK && code == 0) {
        if (s->kind == Kind::kFolder) FolderOk(dialog, s);
        else FileOk(dialog, s);
        return TRUE;
      }
      if (id == IDCANCEL && code == 0) {
        s->answer = FALSE;
        // Run accepts only 1 as a choice, so ending with 2 counts as a cancel.
        EndDialog(dialog, 2);
        return TRUE;
      }
      if (id == QOR_DLG_OPENFOLDER && code == BN_CLICKED) {
        OpenFolder(dialog, s);
        return TRUE;
      }
      if (id == QOR_DLG_FILTER && code == CBN_SELCHANGE) {
        const LRESULT sel = SendMessageA(GetDlgItem(dialog, QOR_DLG_FILTER), CB_GETCURSEL, 0, 0);
        // The box answers a negative number when nothing is selected; that must not reach the
        // index.
        if (sel >= 0 && static_cast<size_t>(sel) < s->filters.size()) {
          s->filter = static_cast<int>(sel);
          Fill(dialog, s);
        }
        return TRUE;
      }
      return FALSE;
    }
    case WM_NOTIFY: {
      // A double click on a listed entry opens a folder or chooses a file.
      const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
      if (s == nullptr || hdr == nullptr || hdr->idFrom != QOR_DLG_LIST || hdr->code != NM_DBLCLK) return FALSE;
      // A double click on the empty part of the list has no row; the selection left from before
      // must not be acted on.
      if (reinterpret_cast<const NMLISTVIEW*>(lParam)->iItem < 0) return TRUE;
      const std::vector<Entry> selected = Selected(dialog, s);
      if (selected.size() != 1) return TRUE;
      if (selected[0].folder) {
        Navigate(dialog, s, Joined(s->folder, selected[0].name));
      } else if (s->kind != Kind::kFolder) {
        // Empties the name field so that FileOk takes the row clicked rather than a name typed
        // earlier. In a folder dialog a double click on a listed file does nothing.
        SetWindowTextA(GetDlgItem(dialog, QOR_DLG_NAME), "");
        FileOk(dialog, s);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Builds the template for the kind of dialog, runs it modally and turns its result into TRUE or
// FALSE. The control classes must be registered first, or the dialog could not create its
// controls.
BOOL Run(State* s, HWND owner, const char* title) {
  t_lastError = 0;
  if (!plat::RegisterStandardControlClasses() || !plat::RegisterListViewControlClass()) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  const bool folder = s->kind == Kind::kFolder;
  const bool nameField = !folder || (s->bi->ulFlags & BIF_EDITBOX) != 0;
  Template t(title, 280, 200);
  t.Item("STATIC", QOR_DLG_FOLDERTEXT, SS_LEFT, 7, 7, 266, 10, "");
  short top = 20;
  if (folder) {
    t.Item("STATIC", QOR_DLG_INSTRUCTION, SS_LEFT, 7, top, 266, 10, s->bi->lpszTitle ? s->bi->lpszTitle : "");
    // The instruction line pushes the list down by 13 units. Its height is 130 - top, 110 or 97,
    // so its lower edge stays at 130 and the controls below need not move.
    top = 33;
  }
  t.Item(WC_LISTVIEWA, QOR_DLG_LIST, WS_TABSTOP | WS_BORDER | LVS_LIST | LVS_SHOWSELALWAYS, 7, top, 266,
         static_cast<short>(130 - top), "");
  if (nameField) t.Item("EDIT", QOR_DLG_NAME, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 7, 136, 200, 12, "");
  // The filter box is as high as its field: its list drops below it.
  if (!folder) t.Item("COMBOBOX", QOR_DLG_FILTER, WS_TABSTOP | CBS_DROPDOWNLIST, 7, 154, 200, 12, "");
  // The order of the items is also the Tab order.
  t.Item("BUTTON", QOR_DLG_OPENFOLDER, WS_TABSTOP | BS_PUSHBUTTON, 213, 136, 60, 14, "Abrir pasta");
  t.Item("BUTTON", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 159, 178, 55, 14, "OK");
  t.Item("BUTTON", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 218, 178, 55, 14, "Cancelar");
  // Returns only after EndDialog, which is why the caller's State and this local template may be
  // passed by pointer.
  const INT_PTR r = DialogBoxIndirectParamA(nullptr, t.Get(), owner, DialogProc, reinterpret_cast<LPARAM>(s));
  if (r == -1) {
    t_lastError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  return r == 1 ? s->answer : FALSE;
}

// Works out the starting folder and name from the caller's record, then leaves the rest to Run.
// The size check comes first because the other fields mean nothing in a record of another layout.
BOOL FileDialog(LPOPENFILENAMEA ofn, Kind kind) {
  t_lastError = 0;
  if (ofn == nullptr || ofn->lStructSize != sizeof(OPENFILENAMEA)) {
    t_lastError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  State s;
  s.kind = kind;
  s.ofn = ofn;
  ReadFilters(&s);
  std::error_code ec;
  std::string start = ofn->lpstrInitialDir != nullptr ? ofn->lpstrInitialDir : "";
  std::string initial;
  // The read is bounded by nMaxFile, so a buffer without a terminator is not overrun.
  if (ofn->lpstrFile != nullptr && ofn->nMaxFile > 0)
    initial.assign(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  // lpstrInitialDir wins over a folder found in lpstrFile. Without it, "/a/b.txt" starts in "/a"
  // with "b.txt" in the name field, and "b.txt" alone sets just the name. An existing folder
  // leaves the name empty.
  if (!initial.empty()) {
    if (IsFolder(initial)) {
      if (start.empty()) start = initial;
    } else {
      const size_t slash = initial.rfind('/');
      if (slash != std::string::npos) {
        // For "/b.txt" the part before the slash is empty, so the root is named outright.
        if (start.empty()) start = slash == 0 ? "/" : initial.substr(0, slash);
        s.initialName = initial.substr(slash + 1);
      } else {
        s.initialName = initial;
      }
    }
  }
  // A missing or mistyped start folder is no error; the dialog opens in the current directory
  // instead.
  if (start.empty() || !IsFolder(start)) start = fs::current_path(ec).string();
  s.folder = Clean(start);
  const char* title = ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : (kind == Kind::kSave ? "Salvar como" : "Abrir");
  return Run(&s, ofn->hwndOwner, title);
}

// ---- message boxes on the screen ----

// The buttons of each button set (MB_OK ... MB_RETRYCANCEL).
struct BoxButton {
  int id;
  const char* label;
};
// The low four bits of type pick the row: 0x34, a Yes/No box with the warning icon, gives 4.
// Values above 5 get the OK set. The table is static, so the reference stays valid.
const std::vector<BoxButton>& BoxButtons(UINT type) {
  static const std::vector<BoxButton> kSets[] = {
      {{IDOK, "OK"}},
      {{IDOK, "OK"}, {IDCANCEL, "Cancelar"}},
      {{IDABORT, "Anular"}, {IDRETRY, "Repetir"}, {IDIGNORE, "Ignorar"}},
      {{IDYES, "Sim"}, {IDNO, "N\xE3o"}, {IDCANCEL, "Cancelar"}},
      {{IDYES, "Sim"}, {IDNO, "N\xE3o"}},
      {{IDRETRY, "Repetir"}, {IDCANCEL, "Cancelar"}},
  };
  const UINT kind = type & 0xFu;
  return kSets[kind > 5 ? 0 : kind];
}

// What a box shows, in Windows-1252: set on its windows once made, since a
// template's texts come to the controls in another form.
struct BoxTexts {
  UINT type = 0;
  std::string caption;
  std::string text;
};
constexpr int kBoxTextId = 100;

// Escape and the close box answer Cancel where the box has it, OK in an
// OK-only box, and nothing otherwise.
INT_PTR BoxProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      const auto* texts = reinterpret_cast<const BoxTexts*>(lParam);
      // Keeps just the type, as the button set is all that WM_COMMAND needs later.
      SetWindowLongPtrA(dialog, DWLP_USER, static_cast<LONG_PTR>(texts->type));
      SetWindowTextA(dialog, texts->caption.c_str());
      SetWindowTextA(GetDlgItem(dialog, kBoxTextId), texts->text.c_str());
      for (const BoxButton& b : BoxButtons(texts->type)) SetWindowTextA(GetDlgItem(dialog, b.id), b.label);
      // In the middle of the screen.
      RECT r{};
      GetWindowRect(dialog, &r);
      const int w = r.right - r.left, h = r.bottom - r.top;
      SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                   0, 0, SWP_NOSIZE | SWP_NOZORDER);
      return TRUE;
    }
    case WM_COMMAND: {
      const auto type = static_cast<UINT>(GetWindowLongPtrA(dialog, DWLP_USER));
      int id = LOWORD(wParam);
      const std::vector<BoxButton>& buttons = BoxButtons(type);
      // Escape arrives as IDCANCEL, which an OK-only box does not have. In a Yes/No box it matches
      // no button below, so the box stays open.
      if (id == IDCANCEL && buttons.size() == 1) id = IDOK;
      if (std::any_of(buttons.begin(), buttons.end(), [&](const BoxButton& b) { return b.id == id; }))
        EndDialog(dialog, id);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// The text's lines, each cut into pieces of at most `width` characters at
// spaces where it can.
std::vector<std::string> BoxLines(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= lets empty text yield one empty line, and keeps the empty last line of text ending in a
  // newline. The limit of 40 is tested once per source line, not per piece.
  while (start <= text.size() && lines.size() < 40) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (line.size() > width) {
      // The search includes position width itself, so a piece may fill the whole width: "hello
      // world" at width 5 is cut at 5 into "hello" and "world", and the space is dropped. With no
      // usable space the piece is cut at exactly width.
      size_t cut = line.rfind(' ', width);
      if (cut == std::string::npos || cut == 0) cut = width;
      lines.push_back(line.substr(0, cut));
      line.erase(0, line[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(line);
  }
  return lines;
}

// A box's text in Windows-1252, as the controls draw it: the program's own
// texts come as UTF-8, so text that reads as UTF-8 is taken as such, any
// other as Windows-1252 already.
std::string BoxAnsi(const char* text) {
  const std::string in = text != nullptr ? text : "";
  // The strict flag makes the call answer 0 for bytes that are not valid UTF-8, and the input is
  // then returned unchanged. So 0xC3 0xA3 becomes the single byte 0xE3, while a lone 0xE3 stays as
  // it is.
  const int n = in.empty() ? 0 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return in;
  std::u16string wide(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), wide.data(), n);
  const int m = WideCharToMultiByte(1252, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return in;
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(1252, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

// A message box as a dialog of the standard controls: the text, then the
// set's buttons in a row, the default one (MB_DEFBUTTONn) marked; answers
// the button chosen, 0 when no dialog could be made.
int ScreenBox(HWND owner, const char* text, const char* caption, UINT type) {
  if (!plat::RegisterStandardControlClasses()) return 0;
  BoxTexts texts;
  texts.type = type;
  texts.caption = BoxAnsi(caption);
  // Converted before wrapping: in Windows-1252 each character is one byte, so widths count
  // characters and no cut splits one.
  const std::vector<std::string> lines = BoxLines(BoxAnsi(text), 60);
  std::string joined;
  size_t widest = 0;
  for (const std::string& l : lines) {
    joined += (joined.empty() ? "" : "\n") + l;
    widest = std::max(widest, l.size());
  }
  const std::vector<BoxButton>& buttons = BoxButtons(type);
  const short textHeight = static_cast<short>(lines.size() * 10);
  // Buttons are 50 units wide with gaps of 6, so three take 3 * 56 - 6 = 162. The box is at least
  // 14 wider, 176, which puts the buttons at 7, 63 and 119.
  const short buttonsWidth = static_cast<short>(buttons.size() * 56 - 6);
  const short width = static_cast<short>(std::max<int>(buttonsWidth + 14, std::min<int>(static_cast<int>(widest) * 5 + 14, 330)));
  const short height = static_cast<short>(textHeight + 40);
  texts.text = joined;
  Template t("", width, height);
  t.Item("STATIC", kBoxTextId, SS_LEFT, 7, 7, static_cast<short>(width - 14), textHeight, "");
  // MB_DEFBUTTON2 is 0x100 and gives 1, the second button; a number beyond the set falls back to
  // the first.
  UINT def = (type >> 8) & 0xFu;
  if (def >= buttons.size()) def = 0;
  short x = static_cast<short>((width - buttonsWidth) / 2);
  for (size_t i = 0; i < buttons.size(); ++i, x = static_cast<short>(x + 56))
    t.Item("BUTTON", buttons[i].id, WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), x,
           static_cast<short>(textHeight + 17), 50, 14, "");
  const INT_PTR r = DialogBoxIndirectParamA(nullptr, t.Get(), owner, BoxProc, reinterpret_cast<LPARAM>(&texts));
  // Button ids are positive, so a failed dialog's -1 becomes 0 and cannot be taken for a choice.
  return r > 0 ? static_cast<int>(r) : 0;
}

}  // namespace commdlg_impl

// Until this has been called, ScreenBox is not put to use.
void plat::InstallScreenMessageBoxes() { plat::boxes::SetScreenBox(commdlg_impl::ScreenBox); }

// An item list here is nothing but a NUL-terminated path. path[1] marks where it starts; the block
// allocated behind it is as long as the path needs, so never copy one by sizeof.
struct ITEMIDLIST {
  char path[1];
};

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return commdlg_impl::FileDialog(ofn, commdlg_impl::Kind::kOpen); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return commdlg_impl::FileDialog(ofn, commdlg_impl::Kind::kSave); }
DWORD CommDlgExtendedError() { return commdlg_impl::t_lastError; }

// Null or empty input and a failed allocation all give null. The block belongs to the caller, who
// releases it with ILFree.
LPITEMIDLIST ILCreateFromPathA(LPCSTR path) {
  if (path == nullptr || *path == 0) return nullptr;
  const size_t n = std::strlen(path);
  auto* list = static_cast<ITEMIDLIST*>(CoTaskMemAlloc(n + 1));
  if (list != nullptr) std::memcpy(list->path, path, n + 1);
  return list;
}

void ILFree(LPITEMIDLIST list) { CoTaskMemFree(list); }

BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path) {
  if (list == nullptr || path == nullptr) return FALSE;
  const size_t n = std::strlen(list->path);
  // The caller's buffer is taken to hold MAX_PATH bytes, terminator included. A longer path is not
  // cut short: the result is an empty string and FALSE.
  if (n >= MAX_PATH) {
    path[0] = 0;
    return FALSE;
  }
  std::memcpy(path, list->path, n + 1);
  return TRUE;
}

// Starts in the folder of pidlRoot, or in the current directory when there is none or it is no
// folder. Null means a cancel or a failure, which CommDlgExtendedError tells apart; otherwise the
// caller owns the list returned.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info) {
  using namespace commdlg_impl;
  if (info == nullptr) return nullptr;
  State s;
  s.kind = Kind::kFolder;
  s.bi = info;
  std::error_code ec;
  std::string start = info->pidlRoot != nullptr ? info->pidlRoot->path : "";
  if (start.empty() || !IsFolder(start)) start = fs::current_path(ec).string();
  s.folder = Clean(start);
  if (!Run(&s, info->hwndOwner, "Procurar pasta")) return nullptr;
  if (info->pszDisplayName != nullptr) {
    std::string name = fs::path(s.chosen).filename().string();
    // The root has no last part, so "/" itself is shown as its name.
    if (name.empty()) name = s.chosen;
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(info->pszDisplayName, name.data(), n);
    info->pszDisplayName[n] = 0;
  }
  return ILCreateFromPathA(s.chosen.c_str());
}

namespace plat::commdlg {

// Clears what an earlier watch may have left. There is one queue for the whole process, so two
// watches alive together would share it, and the first to end would stop both.
ScopedDialogWatch::ScopedDialogWatch() {
  commdlg_impl::Watch& w = commdlg_impl::TheWatch();
  std::lock_guard<std::mutex> hold(w.lock);
  w.active = true;
  w.dialogs.clear();
}

ScopedDialogWatch::~ScopedDialogWatch() {
  commdlg_impl::Watch& w = commdlg_impl::TheWatch();
  std::lock_guard<std::mutex> hold(w.lock);
  w.active = false;
  w.dialogs.clear();
}

HWND ScopedDialogWatch::Next(DWORD limitMs) {
  commdlg_impl::Watch& w = commdlg_impl::TheWatch();
  std::unique_lock<std::mutex> hold(w.lock);
  // The wait gives up the lock, so Announce can add to the queue meanwhile. Testing the queue
  // itself also catches a dialog made before this call and ignores stray wake-ups. Call it from a
  // thread other than the one showing the dialog, which is busy until the dialog ends.
  if (!w.made.wait_for(hold, std::chrono::milliseconds(limitMs), [&w] { return !w.dialogs.empty(); }))
    return nullptr;
  HWND dialog = w.dialogs.front();
  w.dialogs.pop_front();
  return dialog;
}

}  // namespace plat::commdlg
