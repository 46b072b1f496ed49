// The open, save and folder dialogs, each run on a thread of its own and
// driven from the test's thread with messages: listing, filters, folders,
// single and multiple choices, the keyboard, checks and Cancel.
#include <gtest/gtest.h>
#include <plat/boxes.h>
#include <plat/commdlg.h>
#include <plat/dialog.h>
#include <plat/listview.h>
#include <plat/stdctl.h>
#include <plat/testing/boxes.h>
#include <plat/testing/commdlg.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/test_dir.h"

namespace commdlg_test {

// The temporary stream closes at the end of the statement, so the one-byte file is on disk when
// this returns.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A dialog call on a thread of its own.
class DialogThread {
 public:
  explicit DialogThread(std::function<BOOL()> call)
      : thread_([this, call] {
          result_ = call();
          // Read on the dialog's own thread straight after the call, before anything else there
          // can change it.
          error_ = CommDlgExtendedError();
        }) {}
  // Destroying a std::thread that is still joinable ends the program, so a test that never asked
  // for the result is joined here. This waits for the call to return, so the dialog has to be
  // closed by then.
  ~DialogThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the dialog call to return. It may be called once only, since joining a second time
  // throws.
  BOOL Result() {
    thread_.join();
    return result_;
  }
  // Meaningful only after Result: until the join, the other thread may still be writing the value.
  DWORD Error() const { return error_; }

 private:
  BOOL result_ = FALSE;
  DWORD error_ = 0;
  // Declared last because members are initialised in order of declaration: the thread writes the
  // two above and must not start before they are set.
  std::thread thread_;
};

// Returns the text of the list's rows from top to bottom. The zeroed item asks for column 0, and
// the buffer holds up to 511 characters of a row.
std::vector<std::string> Rows(HWND dialog) {
  HWND list = GetDlgItem(dialog, QOR_DLG_LIST);
  std::vector<std::string> rows;
  const int n = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char buf[512] = {};
    LVITEMA item{};
    item.pszText = buf;
    item.cchTextMax = sizeof buf;
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    rows.emplace_back(buf);
  }
  return rows;
}

// Selects the first row whose text matches exactly, including the slash that ends a folder's row.
// The mask limits the change to the selection bit. A missing row is recorded as a failure, but the
// test goes on.
void Select(HWND dialog, const std::string& text) {
  const std::vector<std::string> rows = Rows(dialog);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] == text) {
      LVITEMA item{};
      item.state = LVIS_SELECTED;
      item.stateMask = LVIS_SELECTED;
      SendMessageA(GetDlgItem(dialog, QOR_DLG_LIST), LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&item));
      return;
    }
  ADD_FAILURE() << "no row " << text;
}

std::string Text(HWND hwnd) {
  char buf[1024] = {};
  // The message returns the number of characters copied, which gives the length without searching
  // for the terminator.
  const int n = static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf)));
  return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// Replaces the whole name field. The message is sent rather than posted, so the text is in place
// when this returns and Command can follow at once.
void Type(HWND dialog, const std::string& text) {
  SendMessageA(GetDlgItem(dialog, QOR_DLG_NAME), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}
// Sent as well, so the dialog has dealt with the command on return and its rows and texts can be
// read immediately.
void Command(HWND dialog, int id) { SendMessageA(dialog, WM_COMMAND, static_cast<WPARAM>(id), 0); }
// A key as the user presses it, through the dialog's own loop.
void Key(HWND target, WPARAM vk) { PostMessageA(target, WM_KEYDOWN, vk, 0); }

// Gives each test a folder of files and a filled OPENFILENAMEA. That structure points into file_
// and at the characters of dir_, so neither may move or be reassigned while a dialog is open.
class CommDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qorhs::testing::TestDir();
    std::filesystem::create_directories(dir_ + "/sub");
    // The names separate the filters: a.txt and b.log match the first, c.bin and noext only the
    // second, and .hidden is listed under neither.
    for (const char* f : {"a.txt", "b.log", "c.bin", "noext", ".hidden"}) Touch(dir_ + "/" + f);
    std::memset(file_, 0, sizeof file_);
    ofn_ = OPENFILENAMEA{};
    ofn_.lStructSize = sizeof ofn_;
    // Labels and patterns alternate, each ended by a null. The literal's own terminator adds the
    // second null that ends the list.
    ofn_.lpstrFilter = "Text\0*.txt;*.log\0All\0*.*\0";
    ofn_.nFilterIndex = 1;
    ofn_.lpstrFile = file_;
    ofn_.nMaxFile = sizeof file_;
    ofn_.lpstrInitialDir = dir_.c_str();
    ofn_.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
  }
  std::string dir_;
  char file_[9217];
  OPENFILENAMEA ofn_{};
  plat::commdlg::ScopedDialogWatch watch_;
};

TEST_F(CommDlgTest, ListsFoldersFirstThenFilesOfTheFilterAndSwitchesFilters) {
  DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d), "Abrir");
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_FOLDERTEXT)), dir_);
  EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "sub/", "a.txt", "b.log"}));
  HWND combo = GetDlgItem(d, QOR_DLG_FILTER);
  EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 2);
  SendMessageA(combo, CB_SETCURSEL, 1, 0);
  // Setting the selection by message does not notify the parent, so the test sends the
  // notification that a user's choice would cause.
  SendMessageA(d, WM_COMMAND, MAKEWPARAM(QOR_DLG_FILTER, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  // The pattern *.* also takes noext, which has no dot.
  EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "sub/", "a.txt", "b.log", "c.bin", "noext"}));
  Select(d, "c.bin");
  Key(GetDlgItem(d, QOR_DLG_LIST), VK_RETURN);
  ASSERT_TRUE(run.Result());
  const std::string path = dir_ + "/c.bin";
  EXPECT_STREQ(file_, path.c_str());
  // The file offset is the first character after the slash, and the extension offset points at
  // "bin", three from the end. Filters count from 1, so combo entry 1 comes back as 2.
  EXPECT_EQ(ofn_.nFileOffset, dir_.size() + 1);
  EXPECT_EQ(ofn_.nFileExtension, path.size() - 3);
  EXPECT_EQ(ofn_.nFilterIndex, 2u);
}

TEST_F(CommDlgTest, OneFileWithoutExtensionPointsItsExtensionAtTheEnd) {
  ofn_.nFilterIndex = 2;
  DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  Type(d, "noext");
  Command(d, IDOK);
  ASSERT_TRUE(run.Result());
  EXPECT_EQ(std::string(file_), dir_ + "/noext");
  // With no extension the offset is the length of the path, where the terminator stands.
  EXPECT_EQ(ofn_.nFileExtension, std::strlen(file_));
}

TEST_F(CommDlgTest, SeveralFilesArriveAsFolderAndNamesInListOrderOnlyWithMultipleSelection) {
  struct Case {
    DWORD flags;
    std::string expected;
  };
  // The expected bytes contain nulls, so their length is given explicitly: a null, 5 letters, a
  // null, 5 letters and two nulls make 14.
  const Case cases[] = {
      {OFN_ALLOWMULTISELECT, dir_ + std::string("\0a.txt\0b.log\0\0", 14)},
      {0, dir_ + "/a.txt" + std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    std::memset(file_, 0, sizeof file_);
    ofn_.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | c.flags;
    DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
    HWND d = watch_.Next();
    ASSERT_NE(d, nullptr);
    // Selected in reverse of the list order, to show that the result follows the list. Without the
    // flag only a.txt, selected last, comes back.
    Select(d, "b.log");
    Select(d, "a.txt");
    Command(d, IDOK);
    ASSERT_TRUE(run.Result());
    EXPECT_EQ(std::string(file_, c.expected.size()), c.expected) << c.flags;
    if (c.flags) {
      EXPECT_EQ(ofn_.nFileOffset, dir_.size() + 1);
      EXPECT_EQ(ofn_.nFileExtension, 0);
    }
  }
}

TEST_F(CommDlgTest, ALongMultipleSelectionArrivesWhole) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    // Each name is 100 letters, a number and .txt, 105 or 106 characters. The number keeps names
    // apart once the letters repeat after 26.
    names.push_back(std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".txt");
    Touch(dir_ + "/" + names.back());
  }
  ofn_.Flags |= OFN_ALLOWMULTISELECT;
  DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  std::string typed;
  // Several names are typed in one field, each in quotes, with blanks between them.
  for (const std::string& n : names) typed += "\"" + n + "\" ";
  ASSERT_GT(typed.size(), 3000u);
  Type(d, typed);
  Command(d, IDOK);
  ASSERT_TRUE(run.Result());
  // Steps through the buffer string by string: the folder, then each name in the order typed. One
  // more null after the last name ends the list.
  const char* p = file_;
  EXPECT_EQ(std::string(p), dir_);
  p += std::strlen(p) + 1;
  for (const std::string& n : names) {
    EXPECT_EQ(std::string(p), n);
    p += std::strlen(p) + 1;
  }
  EXPECT_EQ(*p, 0);
}

TEST_F(CommDlgTest, AChoiceTooLongForTheBufferFailsWithTheSizeNeeded) {
  ofn_.nMaxFile = 8;
  DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  Type(d, "a.txt");
  Command(d, IDOK);
  EXPECT_FALSE(run.Result());
  EXPECT_EQ(run.Error(), FNERR_BUFFERTOOSMALL);
  // The whole path is the folder, a slash, 5 characters and the terminator, so 7 more than the
  // folder. The size comes back in the first two bytes of the buffer, low byte first; the unsigned
  // casts keep bytes above 127 from turning negative.
  const size_t need = dir_.size() + 7;
  EXPECT_EQ(static_cast<unsigned char>(file_[0]) | (static_cast<unsigned char>(file_[1]) << 8), need);
}

TEST_F(CommDlgTest, FoldersAreEnteredByOkTheButtonAndTypingAndLeftByDotDot) {
  Touch(dir_ + "/sub/inner.txt");
  DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  Select(d, "sub/");
  // OK on a folder enters it and leaves the dialog open; the button further down does the same for
  // the parent row.
  Command(d, IDOK);
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_FOLDERTEXT)), dir_ + "/sub");
  EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "inner.txt"}));
  Select(d, "..");
  SendMessageA(d, WM_COMMAND, MAKEWPARAM(QOR_DLG_OPENFOLDER, BN_CLICKED), 0);
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_FOLDERTEXT)), dir_);
  Type(d, dir_ + "/sub");
  Command(d, IDOK);
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_FOLDERTEXT)), dir_ + "/sub");
  // Entering a typed folder empties the name field, so the next name is taken relative to the new
  // folder.
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_NAME)), "");
  Type(d, "inner.txt");
  Command(d, IDOK);
  ASSERT_TRUE(run.Result());
  EXPECT_EQ(std::string(file_), dir_ + "/sub/inner.txt");
}

TEST_F(CommDlgTest, EscapeCancelsWithNoErrorAndLeavesTheBuffer) {
  std::strcpy(file_, "keep");
  DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  Key(GetDlgItem(d, QOR_DLG_NAME), VK_ESCAPE);
  EXPECT_FALSE(run.Result());
  // The zero error code is what tells a cancelled dialog from one that failed, since both return
  // FALSE.
  EXPECT_EQ(run.Error(), 0u);
  EXPECT_STREQ(file_, "keep");
}

TEST_F(CommDlgTest, AnInitialPathGivesTheStartingFolderAndTheName) {
  std::strcpy(file_, (dir_ + "/sub/new.txt").c_str());
  // With no initial folder given, the path in file_ alone decides: it splits into the folder
  // dir_/sub and the name new.txt.
  ofn_.lpstrInitialDir = nullptr;
  DialogThread run([this] { return GetSaveFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d), "Salvar como");
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_FOLDERTEXT)), dir_ + "/sub");
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_NAME)), "new.txt");
  Key(GetDlgItem(d, QOR_DLG_NAME), VK_RETURN);
  // The file does not exist, and saving accepts that although OFN_FILEMUSTEXIST is still set.
  ASSERT_TRUE(run.Result());
  EXPECT_EQ(std::string(file_), dir_ + "/sub/new.txt");
}

TEST_F(CommDlgTest, OpenRefusesAMissingFileAndSaveAsksBeforeReplacing) {
  // Answers for the message boxes in the order they appear: OK to the notice about the missing
  // file, then No and Yes to the two questions about replacing.
  plat::boxes::ScopedBoxScript boxes({IDOK, IDNO, IDYES});
  {
    DialogThread run([this] { return GetOpenFileNameA(&ofn_); });
    HWND d = watch_.Next();
    ASSERT_NE(d, nullptr);
    Type(d, "missing.txt");
    Command(d, IDOK);
    EXPECT_EQ(Text(d), "Abrir");  // still open
    Command(d, IDCANCEL);
    EXPECT_FALSE(run.Result());
  }
  ofn_.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT;
  DialogThread run([this] { return GetSaveFileNameA(&ofn_); });
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  Type(d, "a.txt");
  Command(d, IDOK);  // answered No: the dialog stays
  EXPECT_EQ(Text(d), "Salvar como");
  Command(d, IDOK);  // answered Yes
  ASSERT_TRUE(run.Result());
  EXPECT_EQ(std::string(file_), dir_ + "/a.txt");
  const std::vector<plat::boxes::BoxRecord> shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NE(shown[0].text.find("missing.txt"), std::string::npos);
  // The low four bits of the type hold the button set; the mask drops icon and default-button
  // bits.
  EXPECT_EQ(shown[1].type & 0xF, MB_YESNO);
}

// Sets the title as soon as the dialog reports that it is ready. The data argument is the lParam
// of the BROWSEINFOA, here the title text.
int InitCallback(HWND dialog, UINT msg, LPARAM, LPARAM data) {
  if (msg == BFFM_INITIALIZED) SetWindowTextA(dialog, reinterpret_cast<const char*>(data));
  return 0;
}

TEST_F(CommDlgTest, FolderDialogAnswersTheSelectedTypedOrListedFolder) {
  struct Case {
    UINT flags;
    std::string select, type;
    std::vector<std::string> rows;
    std::string expected;  // empty: cancelled
  };
  // With nothing selected or typed, OK answers the folder being shown. Files are listed only with
  // BIF_BROWSEINCLUDEFILES, and the last row has no name field and ends in Cancel.
  const Case cases[] = {
      {BIF_EDITBOX, "sub/", "", {"..", "sub/"}, dir_ + "/sub"},
      {BIF_EDITBOX, "", "sub", {"..", "sub/"}, dir_ + "/sub"},
      {BIF_EDITBOX, "", "", {"..", "sub/"}, dir_},
      {BIF_EDITBOX | BIF_BROWSEINCLUDEFILES, "c.bin", "", {"..", "sub/", "a.txt", "b.log", "c.bin", "noext"},
       dir_ + "/c.bin"},
      {0, "", "", {"..", "sub/"}, ""},
  };
  LPITEMIDLIST root = ILCreateFromPathA(dir_.c_str());
  for (const Case& c : cases) {
    char display[MAX_PATH] = {};
    BROWSEINFOA bi{};
    bi.pidlRoot = root;
    bi.pszDisplayName = display;
    bi.lpszTitle = "Escolha";
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | c.flags;
    bi.lpfn = InitCallback;
    bi.lParam = reinterpret_cast<LPARAM>("Pasta");
    LPITEMIDLIST chosen = nullptr;
    // The lambda captures by reference, so bi, display and chosen are declared before run: run is
    // destroyed first and joins its thread while they still exist.
    DialogThread run([&] {
      chosen = SHBrowseForFolderA(&bi);
      return chosen != nullptr ? TRUE : FALSE;
    });
    HWND d = watch_.Next();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Text(d), "Pasta");
    EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_INSTRUCTION)), "Escolha");
    EXPECT_EQ(GetDlgItem(d, QOR_DLG_NAME) != nullptr, (c.flags & BIF_EDITBOX) != 0);
    EXPECT_EQ(Rows(d), c.rows);
    if (!c.select.empty()) Select(d, c.select);
    if (!c.type.empty()) Type(d, c.type);
    Command(d, c.expected.empty() ? IDCANCEL : IDOK);
    // Result joins the thread, so chosen and display may be read only from here on.
    EXPECT_EQ(run.Result(), c.expected.empty() ? FALSE : TRUE);
    char path[MAX_PATH] = {};
    // After Cancel chosen is null; the call then returns FALSE and path stays empty.
    EXPECT_EQ(SHGetPathFromIDListA(chosen, path), c.expected.empty() ? FALSE : TRUE);
    EXPECT_EQ(std::string(path), c.expected);
    if (!c.expected.empty()) {
      // The display name is only the last part of the path, such as sub for dir_/sub.
      EXPECT_EQ(std::string(display), c.expected.substr(c.expected.rfind('/') + 1));
    }
    ILFree(chosen);
  }
  ILFree(root);
}

TEST(CommDlgItemListTest, APathTooLongForTheCallersBufferIsRefused) {
  // A slash and MAX_PATH letters make MAX_PATH + 1 characters even before the terminator. The
  // buffer starts with old text to show that a refusal empties it.
  LPITEMIDLIST list = ILCreateFromPathA(("/" + std::string(MAX_PATH, 'x')).c_str());
  char path[MAX_PATH] = "old";
  EXPECT_FALSE(SHGetPathFromIDListA(list, path));
  EXPECT_EQ(path[0], 0);
  ILFree(list);
  EXPECT_EQ(ILCreateFromPathA(""), nullptr);
}

}  // namespace commdlg_test
