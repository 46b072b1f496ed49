// Message boxes: shown on an X display through the installed screen box, else
// logged and answered without a user.
#include <plat/boxes.h>
#include <plat/display.h>
#include <plat/testing/boxes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// Answers message boxes from an installed screen box, a queue of prepared answers or the default
// button, in that order. A live ScopedBoxScript supplies the queue and records the boxes; without
// one the queue comes from the environment and the boxes are logged to stderr. A script or a set
// environment variable keeps the screen box from being used. One mutex guards the shared state,
// but it is not held while a screen box is up.
struct Script {
  std::deque<int> answers;
  std::vector<plat::boxes::BoxRecord> boxes;
};

std::mutex g_lock;
Script* g_script = nullptr;
plat::boxes::ScreenBox g_screenBox = nullptr;
bool g_envRead = false;
std::deque<int> g_envAnswers;

void ReadEnvironmentAnswers() {
  // The variable is parsed once per process, and the caller must hold g_lock.
  if (g_envRead) return;
  g_envRead = true;
  const char* list = std::getenv("QORHS_BOX_ANSWERS");
  if (list == nullptr) return;
  while (*list != '\0') {
    char* end = nullptr;
    long v = std::strtol(list, &end, 10);
    // Stops at the first entry that is not a number: "6,x,7" yields only 6.
    if (end == list) break;
    g_envAnswers.push_back(static_cast<int>(v));
    list = *end == ',' ? end + 1 : end;
  }
}

}  // namespace

namespace plat::boxes {

int DefaultAnswer(UINT type) {
  // Rows are button sets and columns the default button; shorter sets repeat their last button.
  // Type 0x104 selects row 4, column 1, which is IDNO.
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},           {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},      {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
  };
  UINT kind = type & 0xFu;
  if (kind > 5) kind = 0;
  UINT def = (type >> 8) & 0xFu;
  if (def > 2) def = 0;
  return kButtons[kind][def];
}

ScopedBoxScript::ScopedBoxScript(std::vector<int> answers) {
  std::lock_guard<std::mutex> g(g_lock);
  // There is a single slot, so the lifetimes of two scripts must not overlap.
  g_script = new Script();
  g_script->answers.assign(answers.begin(), answers.end());
}

ScopedBoxScript::~ScopedBoxScript() {
  std::lock_guard<std::mutex> g(g_lock);
  delete g_script;
  g_script = nullptr;
}

std::vector<BoxRecord> ScopedBoxScript::Boxes() const {
  std::lock_guard<std::mutex> g(g_lock);
  return g_script != nullptr ? g_script->boxes : std::vector<BoxRecord>{};
}

}  // namespace plat::boxes

void plat::boxes::SetScreenBox(ScreenBox show) {
  std::lock_guard<std::mutex> g(g_lock);
  g_screenBox = show;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  plat::boxes::BoxRecord rec;
  rec.caption = caption != nullptr ? caption : "Error";
  rec.text = text != nullptr ? text : "";
  rec.type = type;
  plat::boxes::ScreenBox show = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Only the pointer is fetched under the lock. Calling it there would block other threads'
    // boxes until the user answers, and deadlock if the box opened another.
    if (g_script == nullptr && std::getenv("QORHS_BOX_ANSWERS") == nullptr) show = g_screenBox;
  }
  if (show != nullptr && plat::display::Current().Name() == "x11") {
    // An answer of zero means no result from the screen, and the box is then answered from the
    // queue.
    if (const int answer = show(owner, rec.text.c_str(), rec.caption.c_str(), type); answer != 0) {
      std::fprintf(stderr, "[MessageBox type=%08X shown, answer=%d] %s\n%s\n[/MessageBox]\n", type, answer,
                   rec.caption.c_str(), rec.text.c_str());
      std::fflush(stderr);
      return answer;
    }
  }
  std::lock_guard<std::mutex> g(g_lock);
  std::deque<int>* answers = nullptr;
  if (g_script != nullptr) {
    answers = &g_script->answers;
  } else {
    ReadEnvironmentAnswers();
    answers = &g_envAnswers;
  }
  if (!answers->empty()) {
    rec.answer = answers->front();
    answers->pop_front();
  } else {
    rec.answer = plat::boxes::DefaultAnswer(type);
  }
  if (g_script != nullptr) {
    g_script->boxes.push_back(rec);
  } else {
    std::fprintf(stderr, "[MessageBox type=%08X answer=%d] %s\n%s\n[/MessageBox]\n", type, rec.answer,
                 rec.caption.c_str(), rec.text.c_str());
    std::fflush(stderr);
  }
  return rec.answer;
}
