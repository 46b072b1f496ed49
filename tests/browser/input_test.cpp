// Focus and keys of a page: focus()/blur() and their events, the focus a
// mouse down gives, keys to the focused element, the Tab order and typing
// into text fields, through the messages the control's window hands on.
#include "browser/harness.h"

#include <plat/testing/user.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace input_test {

using browser_test::BrowserHarness;

// Logs "type:id" of focus, blur, focusin, focusout, change and key events
// of every element with an id; keys also log their keyCode.
constexpr char16_t kRecorder[] =
    u"var log = []; function rec(e) { var t = e.srcElement; log.push(e.type + ':' + (t && t.id ? t.id : t ?"
    u" t.tagName : '') + (e.type.indexOf('key') == 0 ? ':' + e.keyCode : '')); }"
    u"var all = document.all; for (var i = 0; i < all.length; ++i) { if (!all[i].id) continue;"
    u" var n = ['focus','blur','change']; for (var j = 0; j < n.length; ++j) all[i].attachEvent('on' + n[j], rec); }"
    u"var up = ['focusin','focusout','keydown','keypress','keyup'];"
    u"for (var j = 0; j < up.length; ++j) document.attachEvent('on' + up[j], rec);";

class InputTest : public ::testing::Test {
 protected:
  void Load(const std::u16string& html) {
    h.Load(html);
    h.Eval(kRecorder);
  }
  std::string Log() {
    const std::string out = h.Eval(u"log.join(' ')");
    h.Eval(u"log = []");
    return out;
  }
  std::string Active() { return h.Eval(u"var a = document.activeElement; a ? (a.id || a.tagName) : 'null'"); }
  std::string Value(const char* id) {
    return h.Eval(u"document.getElementById('" + std::u16string(id, id + std::char_traits<char>::length(id)) +
                  u"').value");
  }
  void Key(UINT vk) {
    h.doc.KeyInput(WM_KEYDOWN, vk, 1);
    h.doc.KeyInput(WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
  }
  // Characters as WM_CHAR (the keydown and keyup around them left out).
  void Type(const std::u16string& text) {
    for (char16_t c : text) h.doc.KeyInput(WM_CHAR, c, 1);
  }
  void Click(LONG x, LONG y) {
    h.doc.MouseInput(WM_LBUTTONDOWN, x, y, x, y, MK_LBUTTON);
    h.doc.MouseInput(WM_LBUTTONUP, x, y, x, y, 0);
  }
  BrowserHarness h;
};

TEST_F(InputTest, FocusAndBlurMoveTheFocusWithTheirEventsInOrder) {
  Load(u"<body><input id=a><input id=b><div id=d>text</div><input id=off disabled>"
       u"<input id=gone style='display:none'><input id=ghost style='visibility:hidden'>"
       u"<div id=t tabindex=-1>t</div><a id=nolink>x</a><a id=link href='#x'>y</a></body>");
  EXPECT_EQ(Active(), "BODY");
  h.Eval(u"document.getElementById('a').focus()");
  EXPECT_EQ(Log(), "focusin:a focus:a");
  EXPECT_EQ(Active(), "a");
  h.Eval(u"document.getElementById('a').focus()");  // already there: nothing
  EXPECT_EQ(Log(), "");
  h.Eval(u"document.getElementById('b').focus()");
  EXPECT_EQ(Log(), "focusout:a focusin:b blur:a focus:b");
  // Elements that cannot take the focus leave it where it is.
  for (const char16_t* id : {u"d", u"off", u"gone", u"ghost", u"nolink"}) {
    h.Eval(u"document.getElementById('" + std::u16string(id) + u"').focus()");
    EXPECT_EQ(Active(), "b") << browser_test::Narrow(id);
  }
  EXPECT_EQ(Log(), "");
  h.Eval(u"document.getElementById('a').blur()");  // not focused: nothing
  EXPECT_EQ(Log(), "");
  h.Eval(u"document.getElementById('b').blur()");
  EXPECT_EQ(Log(), "focusout:b blur:b");
  EXPECT_EQ(Active(), "BODY");
  h.Eval(u"document.getElementById('t').focus()");
  EXPECT_EQ(Active(), "t");
  // fireEvent knows the focus events; it moves no focus.
  EXPECT_EQ(h.Eval(u"document.getElementById('a').fireEvent('onfocusin') && document.getElementById('a')"
                   u".fireEvent('onfocusout')"),
            "true");
  EXPECT_EQ(Active(), "t");
  h.Eval(u"document.getElementById('link').focus()");
  EXPECT_EQ(Active(), "link");
  // A focused element taken out of the page is no longer the active one.
  h.Eval(u"var l = document.getElementById('link'); l.parentNode.removeChild(l)");
  EXPECT_EQ(Active(), "BODY");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// A handler that moves the focus again wins: the events of the move it
// replaced stop.
TEST_F(InputTest, AHandlerMovingTheFocusAgainWins) {
  Load(u"<body><input id=a><input id=b><input id=c></body>");
  h.Eval(u"document.getElementById('a').focus(); log = [];"
         u"document.getElementById('a').onblur = function() { document.getElementById('c').focus(); }");
  h.Eval(u"document.getElementById('b').focus()");
  EXPECT_EQ(Active(), "c");
  // a's onblur property runs before the recorder attached to it.
  EXPECT_EQ(Log(), "focusout:a focusin:b focusout:b focusin:c blur:b focus:c blur:a");
}

TEST_F(InputTest, MouseDownFocusesWhatWasPressedUnlessCancelled) {
  Load(u"<body style='margin:0'><div style='height:20px'><input id=a style='width:50px;height:16px'></div>"
       u"<div id=d style='height:20px'>plain</div>"
       u"<div style='height:20px'><a id=l href='javascript:void 0'><b id=inner>link</b></a></div>"
       u"<div style='height:20px'><input id=no style='width:50px;height:16px' onmousedown='return false'></div></body>");
  Click(5, 5);
  EXPECT_EQ(Active(), "a");
  Click(5, 45);  // inside the link's B: the link takes it
  EXPECT_EQ(Active(), "l");
  Click(5, 25);  // nothing focusable: the focus goes
  EXPECT_EQ(Active(), "BODY");
  h.Eval(u"document.getElementById('a').focus()");
  Click(5, 65);  // a cancelled mouse down moves nothing
  EXPECT_EQ(Active(), "a");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// Each key message and what the page sees of it.
TEST_F(InputTest, KeysReachTheFocusedElementOrTheBody) {
  Load(u"<body><input id=f></body>");
  struct Case {
    UINT message;
    WPARAM wparam;
    const char* log;
  };
  const Case kCases[] = {
      {WM_KEYDOWN, 'A', "keydown:BODY:65"},
      {WM_CHAR, 'a', "keypress:BODY:97"},
      {WM_KEYUP, 'A', "keyup:BODY:65"},
      {WM_CHAR, 0x0D, "keypress:BODY:13"},
      {WM_CHAR, 0x1B, "keypress:BODY:27"},
      {WM_CHAR, 0x08, ""},   // Backspace deletes, no keypress
      {WM_CHAR, 0x01, ""},   // Ctrl+A types nothing
      {WM_CHAR, 0xE9, "keypress:BODY:233"},
      {WM_CHAR, 0x80, "keypress:BODY:8364"},  // Windows-1252: the euro sign
      {WM_SYSKEYDOWN, 'X', ""},
  };
  for (const Case& c : kCases) {
    h.doc.KeyInput(c.message, c.wparam, 1);
    EXPECT_EQ(Log(), c.log) << c.message << " " << c.wparam;
  }
  h.Eval(u"document.getElementById('f').focus(); log = []");
  Key('B');
  EXPECT_EQ(Log(), "keydown:f:66 keyup:f:66");
  // The modifier keys held show on the event.
  plat::testing::SetKeyDown(VK_SHIFT, true);
  h.Eval(u"var mods; document.onkeydown = function() { var e = window.event;"
         u" mods = [e.shiftKey, e.ctrlKey, e.altKey, e.repeat].join(); }");
  h.doc.KeyInput(WM_KEYDOWN, 'C', 0x40000001);
  plat::testing::SetKeyDown(VK_SHIFT, false);
  EXPECT_EQ(h.Eval(u"mods"), "true,false,false,true");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST_F(InputTest, TypedTextGoesToTheEndOfTextFields) {
  Load(u"<body><form><input id=t value='x'><input id=p type=password><input id=odd type=unknown>"
       u"<input id=m maxlength=3><input id=r readonly value='r'><input id=c type=checkbox>"
       u"<textarea id=ta></textarea></form></body>");
  h.Eval(u"var changes = []; document.getElementById('t').onpropertychange = function() {"
         u" changes.push(event.propertyName + '=' + this.value); }; changes = []");
  h.Eval(u"document.getElementById('t').focus()");
  Type(u"ab");
  EXPECT_EQ(Value("t"), "xab");
  EXPECT_EQ(h.Eval(u"changes.join()"), "value=xa,value=xab");
  Type(u"\b\b\b\b");  // Backspace past the start stops there
  EXPECT_EQ(Value("t"), "");
  Type(u"ok");
  const struct {
    const char* id;
    const char16_t* typed;
    const char* value;
  } kFields[] = {
      {"p", u"s3cr\bet", "s3cet"}, {"odd", u"yes", "yes"}, {"m", u"abcdef", "abc"},
      {"r", u"zz", "r"},           {"c", u"zz", "on"},     {"ta", u"a\rb \b ", "a\r\nb "},
  };
  for (const auto& f : kFields) {
    h.Eval(u"document.getElementById('" + std::u16string(f.id, f.id + std::char_traits<char>::length(f.id)) +
           u"').focus()");
    Type(f.typed);
    EXPECT_EQ(Value(f.id), f.value) << f.id;
  }
  EXPECT_EQ(Value("t"), "ok");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// A TEXTAREA's value is its raw text: line breaks and runs of spaces stay,
// parsed or written.
TEST_F(InputTest, TextareaValuesKeepLineBreaksAndSpaces) {
  Load(u"<body><textarea id=ta>l1\n  l2  </textarea></body>");
  EXPECT_EQ(Value("ta"), "l1\n  l2  ");
  h.Eval(u"document.getElementById('ta').value = 'x\\r\\n\\r\\ny '");
  EXPECT_EQ(Value("ta"), "x\r\n\r\ny ");
}

// A cancelled keydown drops the character after it; a keypress handler may
// cancel or replace the character.
TEST_F(InputTest, KeyHandlersCancelOrReplaceTheCharacter) {
  Load(u"<body><input id=t></body>");
  h.Eval(u"var t = document.getElementById('t'); t.focus();"
         u"t.onkeydown = function() { return event.keyCode != 81; };"  // Q
         u"t.onkeypress = function() { if (event.keyCode == 120) return false;"  // x
         u" if (event.keyCode == 97) event.keyCode = 66;"  // a -> B
         u" if (event.keyCode == 122) event.keyCode = 0; }");  // z dropped
  auto press = [&](UINT vk, char16_t ch) {
    h.doc.KeyInput(WM_KEYDOWN, vk, 1);
    h.doc.KeyInput(WM_CHAR, ch, 1);
    h.doc.KeyInput(WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
  };
  press('Q', u'q');
  press('W', u'w');
  press('X', u'x');
  press('A', u'a');
  press('Z', u'z');
  EXPECT_EQ(Value("t"), "wB");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST_F(InputTest, ChangeFiresOnBlurOnlyAfterTypingChangedTheValue) {
  Load(u"<body><input id=a value='v'><input id=b></body>");
  h.Eval(u"document.getElementById('a').focus()");
  h.Eval(u"document.getElementById('b').focus()");
  EXPECT_EQ(Log(), "focusin:a focus:a focusout:a focusin:b blur:a focus:b");  // no typing: no change
  h.Eval(u"document.getElementById('a').focus(); log = []");
  Type(u"w\b");  // typed back to what it was
  h.Eval(u"document.getElementById('b').focus()");
  EXPECT_EQ(Log(), "keypress:a:119 focusout:a focusin:b blur:a focus:b");
  h.Eval(u"document.getElementById('a').focus(); log = []");
  Type(u"!");
  h.Eval(u"document.getElementById('a').value = 'script'; log = []");  // a script write is no edit of its own
  h.Eval(u"document.getElementById('a').blur()");
  EXPECT_EQ(Log(), "change:a focusout:a blur:a");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// Tab visits positive tabindex first in ascending order (ties in document
// order), then the rest in document order, wrapping; Shift+Tab goes back.
TEST_F(InputTest, TabAndShiftTabFollowTheTabOrder) {
  Load(u"<body><input id=n1><a id=a1 href='#'>a</a><a id=plain>p</a><input id=t2 tabindex=2>"
       u"<input id=off disabled><input id=h type=hidden><div id=d0 tabindex=0>d</div>"
       u"<input id=t1 tabindex=1><input id=neg tabindex=-1><select id=s><option>o</select>"
       u"<input id=t2b tabindex=2><div style='display:none'><input id=gone></div>"
       u"<button id=btn>b</button><textarea id=ta></textarea></body>");
  std::vector<std::string> forward;
  for (int i = 0; i < 11; ++i) {
    Key(VK_TAB);
    forward.push_back(Active());
  }
  EXPECT_EQ(forward, (std::vector<std::string>{"t1", "t2", "t2b", "n1", "a1", "d0", "s", "btn", "ta", "t1", "t2"}));
  plat::testing::SetKeyDown(VK_SHIFT, true);
  std::vector<std::string> back;
  for (int i = 0; i < 3; ++i) {
    Key(VK_TAB);
    back.push_back(Active());
  }
  plat::testing::SetKeyDown(VK_SHIFT, false);
  EXPECT_EQ(back, (std::vector<std::string>{"t1", "ta", "btn"}));
  // A cancelled keydown keeps the focus; the Tab character types nothing.
  h.Eval(u"document.getElementById('ta').focus(); document.onkeydown = function() { return false; }");
  Key(VK_TAB);
  h.doc.KeyInput(WM_CHAR, u'\t', 1);
  EXPECT_EQ(Active(), "ta");
  EXPECT_EQ(Value("ta"), "");
  // tabIndex reads and writes the attribute.
  EXPECT_EQ(h.Eval(u"document.getElementById('t2').tabIndex + ',' + document.getElementById('n1').tabIndex"), "2,0");
  h.Eval(u"document.getElementById('n1').tabIndex = 5; document.onkeydown = null; document.body.focus()");
  h.Eval(u"document.getElementById('n1').blur(); document.getElementById('ta').blur()");
  Key(VK_TAB);
  EXPECT_EQ(Active(), "t1");
  Key(VK_TAB);
  Key(VK_TAB);
  Key(VK_TAB);
  EXPECT_EQ(Active(), "n1");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

}  // namespace input_test
