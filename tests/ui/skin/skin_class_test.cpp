// Skin classes read from class-definition texts through the Skiff loader:
// layers, state colours, state sets, the window-wide groups, the key group
// readers and the record's construction.
#include "ui/skin/skin.h"

#include "startup/dict.h"
#include "startup/skiff.h"

#include <gtest/gtest.h>

#include <string>

namespace skin_class_test {

// Writes small class-definition texts, has them parsed and compares the resulting skin record with
// the text. Load puts the @define line in front of a body, runs ParseSkiffClasses with
// SkinLoadClass installed as the class procedure, and looks the class up by name. SetUp and
// TearDown clear the global definitions and classes, so a #skin from one test is not found by the
// next. The tests at the end need no text: they construct records directly or call the keyword
// parser.
class SkinClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDefinitionState();
    ResetSkinClasses();
    previous_ = SetSkinLoadClassProc(SkinLoadClass);
  }
  void TearDown() override {
    SetSkinLoadClassProc(previous_);
    ResetSkinClasses();
    ResetDefinitionState();
  }
  // Defines the class #skin from the body lines (tab-indented below @define).
  SkinClassHandle Load(const std::string& body) {
    std::string text = "@define #skin as public\n" + body;
    EXPECT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr)) << text;
    SkinClassHandle h;
    FindSkinClass("#skin", &h, nullptr);
    EXPECT_TRUE(h.HasObject());
    return h;
  }
  SkinLoadClassProc previous_ = nullptr;
};

// Section numbers in the text start at 1 while the record's arrays start at 0, so layer2 ends up
// in layers[1]. Gaps in the list are kept, which lets a test leave a layer out.
std::string Layers(std::initializer_list<int> numbers) {
  std::string s;
  for (int n : numbers) s += "\tlayer" + std::to_string(n) + "\n\t\tname: L" + std::to_string(n) + "\n";
  return s;
}

TEST_F(SkinClassTest, ReadingStopsAtTheFirstMissingLayer) {
  SkinClassHandle h = Load(Layers({1, 2, 4}));
  EXPECT_EQ(h->layerCount, 2);
  EXPECT_STREQ(h->layers[1].name.c_str(), "L2");
  EXPECT_EQ(h->layers[3].present, 0);
}

TEST_F(SkinClassTest, SixteenLayerGroupsGiveFifteen) {
  // The surplus section is dropped without an error: Load still expects the parse to succeed.
  SkinClassHandle h = Load(Layers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(h->layerCount, 15);
  EXPECT_STREQ(h->layers[14].name.c_str(), "L15");
}

TEST_F(SkinClassTest, StateColoursStopAtTheFirstMissingState) {
  SkinClassHandle h = Load(
      "\tlayer1\n"
      "\t\tstate\n"
      "\t\t\tdefault\n"
      "\t\t\t\tcolor\n"
      "\t\t\t\t\tfore: #102030\n"
      "\t\t\t\t\tline: #405060\n"
      "\t\t\t\tformat: bold\n"
      "\t\t\tdown\n"
      "\t\t\t\tcolor\n"
      "\t\t\t\t\tfore: #708090\n");
  EXPECT_EQ(h->layers[0].stateFrames, 1);
  // An unread colour stays 0, so a value other than 0 is enough to show that the text was read.
  EXPECT_NE(h->Colors(0, 0).fore, 0u);
  EXPECT_NE(h->Colors(0, 0).line, 0u);
  EXPECT_STREQ(h->Colors(0, 0).format.c_str(), "bold");
  EXPECT_EQ(h->Colors(0, 2).fore, 0u);  // "down" comes after the missing "over"
}

TEST_F(SkinClassTest, DisplayConditionsBelongToTheirLayer) {
  SkinClassHandle h = Load(
      "\tlayer1\n\t\tdisplay: !window.maximized\n"
      "\tlayer2\n\t\tname: two\n"
      "\tlayer3\n\t\tdisplay: window.activated !window.activated state.over none\n"
      "\tlayer4\n\t\tproperty: hidden, overdraw\n");
  EXPECT_EQ(h->layers[0].display, 4);
  EXPECT_EQ(h->layers[1].display, 0);
  EXPECT_EQ(h->layers[2].display, 8 | 0x20);  // "window.activated" is applied after its negation
  EXPECT_EQ(h->layers[2].property, 1);           // "none" hides
  // Two flags joined: hidden is 1, so overdraw adds 2.
  EXPECT_EQ(h->layers[3].property, 3);
}

TEST_F(SkinClassTest, HitActionWords) {
  struct Case {
    const char* words;
    DWORD code;
  } cases[] = {{"right", 0x9}, {"lefttop", 0x4}, {"left top", 0x3}, {"move", 0xB}, {"Right", 0}};
  for (const Case& c : cases) {
    SkinClassHandle h = Load(std::string("\tlayer1\n\t\thit\n\t\t\taction: ") + c.words + "\n\t\t\ttip: Ol\xC3\xA1\n");
    // The code sits in the top four bits, so "right" gives 0x90000000. Spelling matters: "lefttop"
    // and "left top" give different codes, and the capital in "Right" makes it an unknown word
    // with code 0.
    EXPECT_EQ(h->layers[0].hitAction, c.code << 28) << c.words;
    EXPECT_STREQ(h->layers[0].tip.c_str(), "Ol\xE1");  // UTF-8 to the ANSI code page
    // Every round defines #skin again, so the class of the previous round has to go first or the
    // lookup could return it.
    ResetSkinClasses();
  }
}

TEST_F(SkinClassTest, StateSetsListLayersAndInferTheTextLayer) {
  SkinClassHandle h = Load(
      "\tstateset\n"
      "\t\tx\n"
      "\t\t\tlayer2\n\t\t\t\tproperty: hidden\n"
      "\t\t\tlayer3\n\t\t\t\tproperty: hit nomousedown\n\t\t\t\tpadding: 1,2,3,4\n"
      "\t\t\tlayer16\n\t\t\t\tproperty: text\n"
      "\t\t\tlayer0\n");
  SkinStateSet set;
  ASSERT_EQ(SkinReadStateSets(h.get(), "x", &set), 1);
  EXPECT_EQ(set.present, 1);
  EXPECT_EQ(set.listedCount, 2);  // layers 0 and 16 are not layers of a skin
  // Listed entries are zero-based indexes in the order of the text, so layer2 and layer3 give 1
  // and 2, and -1 marks an unused entry.
  EXPECT_EQ(set.listed[0], 1);
  EXPECT_EQ(set.listed[1], 2);
  EXPECT_EQ(set.listed[2], -1);
  EXPECT_EQ(set.flags[1], kSetHidden | kSetListed);
  // Unlike the hidden layer above, this one does not carry kSetListed beside its property flags.
  EXPECT_EQ(set.flags[2], kSetHit | kSetNoMouseDown);
  EXPECT_EQ(set.paddings[2].bottom, 4);
  // No position was given. The marker keeps that apart from a real position of 0.
  EXPECT_EQ(set.positions[2].x, kSkinUnset);
  EXPECT_EQ(set.textLayer, 2);  // the one visible layer
  EXPECT_EQ(set.tipLayer, -1);
  SkinStateSet missing;
  // An unknown set name still returns 1 and shows only in present. The result 0 is kept for a
  // record without definitions, as the last check shows.
  EXPECT_EQ(SkinReadStateSets(h.get(), "y", &missing), 1);
  EXPECT_EQ(missing.present, 0);
  QORBASESKIN bare;
  EXPECT_EQ(SkinReadStateSets(&bare, "x", &missing), 0);  // no definition list
}

TEST_F(SkinClassTest, AStateSetKeepsAtMostFifteenLayers) {
  std::string body = "\tstateset\n\t\tmany\n";
  for (int n = 1; n <= 15; ++n) body += "\t\t\tlayer" + std::to_string(n) + "\n";
  body += "\t\t\tlayer1\n";  // listed again: a sixteenth entry
  SkinClassHandle h = Load(body);
  SkinStateSet set;
  SkinReadStateSets(h.get(), "many", &set);
  EXPECT_EQ(set.listedCount, 15);
}

TEST_F(SkinClassTest, DefaultStateSetIsReadFromTheClass) {
  // A constructed record starts with a default set that is present and lists its layers. Loading a
  // class replaces it with what the text says, which here is nothing.
  QORBASESKIN fresh;
  EXPECT_EQ(fresh.defaultSet.present, 1);
  EXPECT_EQ(fresh.defaultSet.flags[14], kSetListed);
  SkinClassHandle none = Load(Layers({1}));
  EXPECT_EQ(none->defaultSet.present, 0);  // no stateset.default section
  EXPECT_EQ(none->defaultSet.listedCount, 0);
}

TEST_F(SkinClassTest, WindowWideGroups) {
  SkinClassHandle h = Load(
      "\ttitle\n\t\tactive\n\t\t\tcolor\n\t\t\t\tfore: #FF0000\n\t\tposition: 1,2,3,4\n\t\talignment: Center\n"
      "\tsplash\n\t\torientation: Horizontal\n\t\tframes/s: 7.5\n\t\tstop at first frame: Yes\n"
      "\tmenu\n\t\theight: 0x20\n\t\treserve area: true\n"
      "\textents\n\t\tmax\n\t\t\tsize: 800,600\n\t\tmin\n\t\t\ttracking: 10,20\n"
      "\tframe\n\t\tcolor\n\t\t\tline: #000000\n"
      "\tcursor\n\t\thand: hand.cur\n");
  EXPECT_NE(h->titleActiveFore, 0xFFFFFFFFu);
  // 0xFFFFFFFF marks a colour the text did not give; only the active fore colour was named.
  EXPECT_EQ(h->titleActiveBack, 0xFFFFFFFFu);
  EXPECT_EQ(h->titleInactiveFore, 0xFFFFFFFFu);
  // Four numbers are read as left, top, right, bottom, so the third one is the right edge.
  EXPECT_EQ(h->titlePosition.right, 3);
  EXPECT_EQ(h->titleAlignment, static_cast<LONG>(0x80900000u));  // "Center" is no keyword
  EXPECT_EQ(h->splashOrientation, 1);                            // only "horizontal" exactly
  EXPECT_DOUBLE_EQ(h->splashFrameRate, 7.5);
  // "Yes" here and "true" below both read as 1. The capital does no harm in this value, unlike in
  // the alignment and orientation words above.
  EXPECT_EQ(h->splashStopAtFirstFrame, 1);
  // The height is written as 0x20, so hexadecimal numbers are accepted.
  EXPECT_EQ(h->frame.menuHeight, 32);
  EXPECT_EQ(h->frame.menuReserveArea, 1);
  EXPECT_EQ(h->maxSize.x, 800);
  EXPECT_EQ(h->minTracking.y, 20);
  EXPECT_EQ(h->framePresent, 1);
  EXPECT_STREQ(h->frame.hand.file.c_str(), "hand.cur");
  EXPECT_NE(h->frame.arrow.cursor->handle, nullptr);  // the system cursor stays
}

TEST_F(SkinClassTest, FrameMarginsMinimumWidthAndLabelExtraWidth) {
  SkinClassHandle h = Load(
      "\tframe\n\t\twork\n\t\t\tarea: 10,20,12,40\n\t\tminimum width: 300\n"
      "\tlabel\n\t\ttext: Sim\n\t\textra width: 15\n");
  EXPECT_EQ(h->minimumWidth, 300);
  EXPECT_EQ(h->extraLabelWidth, 15);
  // The margins are the four numbers of the work area, taken as distances from the left, top,
  // right and bottom.
  const RECT m = SkinContentMargins(h.get());
  EXPECT_EQ(m.left, 10);
  EXPECT_EQ(m.top, 20);
  EXPECT_EQ(m.right, 12);
  EXPECT_EQ(m.bottom, 40);
  // A work area given from the far edge names no margins.
  h->frame.work.area.right = -12;
  // One negative edge cancels the margins as a whole: the left one reads 0 although the area's
  // left is still 10.
  EXPECT_EQ(SkinContentMargins(h.get()).left, 0);
}

TEST_F(SkinClassTest, LayerTypesAndMeshes) {
  SkinClassHandle h = Load(
      "\tlayer1\n\t\ttype: vector\n\t\tvector\n\t\t\tround\n\t\t\t\tcorners: 0,0,40,30\n"
      "\t\t\t\tshadow\n\t\t\t\t\ttype: outer\n"
      "\tlayer2\n\t\ttype: static\n\t\tstatic\n\t\t\tsize: 16,12\n\t\t\tposition: 3,4\n"
      "\tlayer3\n\t\ttype: mesh\n\t\tmesh\n\t\t\tvertex\n\t\t\t\thorizontal: 0,10,20,30\n\t\t\t\tvertical: 0,5\n"
      "\tlayer4\n\t\ttype: vector\n\t\tvector\n\t\t\tround\n\t\t\t\tshadow\n\t\t\t\t\ttype: outter\n"
      "\tlayer5\n\t\tresize\n\t\t\tborder\n\t\t\t\tside: lefttop\n\t\t\t\tsize: 6\n");
  const SkinLayer* l = h->layers;
  EXPECT_EQ(l[0].type, 3);
  EXPECT_EQ(l[0].roundShadow, 0);  // "outer" is not a shadow type
  // The corners span 0 to 40, and the inner cuts lie 5 in from each end: 0 + 5 = 5 and 40 - 5 =
  // 35.
  EXPECT_EQ(l[0].mesh.horizontal[1], 5);
  EXPECT_EQ(l[0].mesh.horizontal[2], 35);
  EXPECT_EQ(l[0].mesh.vertical[3], 30);
  EXPECT_EQ(l[1].type, 1);
  // A static layer's size becomes the last entry of each mesh list, 16 across and 12 down.
  EXPECT_EQ(l[1].mesh.horizontal[3], 16);
  EXPECT_EQ(l[1].mesh.vertical[3], 12);
  EXPECT_EQ(l[1].staticAlignment, 0);
  EXPECT_EQ(l[1].staticPosition.y, 4);
  EXPECT_EQ(l[2].type, 2);
  EXPECT_EQ(l[2].mesh.horizontal[2], 20);
  EXPECT_EQ(l[2].mesh.vertical[1], 5);
  // The vertical list names only two numbers, and the entries after them stay 0.
  EXPECT_EQ(l[2].mesh.vertical[2], 0);
  // The word the reader knows is "outter" with a double t, and it gives 2.
  EXPECT_EQ(l[3].roundShadow, 2);
  // "lefttop" contains both "left" and "top", so both bits are set. Layer 1 has no resize group
  // and gets all four sides, 15.
  EXPECT_EQ(l[4].resizeSides, 1 | 2);  // substring search
  EXPECT_EQ(l[4].resizeBorder, 6);
  EXPECT_EQ(l[0].resizeSides, 15);
}

TEST_F(SkinClassTest, ImageGroupsAndEffects) {
  SkinClassHandle h = Load(
      "\timage\n\t\tfile: back.png\n\t\talignment: Center\n\t\tproperty: staterelative\n"
      "\t\teffect\n\t\t\ttype: dlb acb\n\t\t\tacb\n\t\t\t\talpha: 100\n\t\t\tarea: 1,2,-1,-1\n"
      "\tbrand\n\t\timage\n\t\t\tfile: brand.png\n\t\t\tposition: 5,6\n\t\t\talignment: right\n"
      "\t\t\teffect\n\t\t\t\ttype: mcb\n\t\t\t\tmcb\n\t\t\t\t\tcolor\n\t\t\t\t\t\tfore: #112233\n"
      "\tlabel\n\t\ttext: Hi\n\t\tarea: 1,1,9,9\n\t\tfont\n\t\t\tface: Tahoma\n\t\t\talignment: nowhere\n");
  EXPECT_STREQ(h->mainImage.file.c_str(), "back.png");
  EXPECT_EQ(h->mainImage.alignment, static_cast<LONG>(0x80900000u));
  EXPECT_EQ(h->mainImage.stateRelative, 1);
  EXPECT_EQ(h->mainImage.effect.type, 2);  // only the first word of the order counts
  // The field has two uses: here it holds the alpha, where 100 in the text becomes 254, and for
  // the brand image below it holds a fore colour.
  EXPECT_EQ(h->mainImage.effect.alphaOrFore, 254);
  // A negative edge is stored as written and is not resolved against a size while loading.
  EXPECT_EQ(h->mainImage.effect.area.right, -1);
  EXPECT_EQ(h->brandImage.alignment, 0);  // a position wins
  EXPECT_EQ(h->brandImage.position.x, 5);
  EXPECT_EQ(h->brandImage.effect.type, 4);
  // The mask leaves out the top byte, so only the colour itself is compared.
  EXPECT_EQ(h->brandImage.effect.alphaOrFore & 0xFFFFFF, 0x112233);
  EXPECT_EQ(h->label.present, 1);
  EXPECT_STREQ(h->label.text.c_str(), "Hi");
  EXPECT_EQ(h->label.hasArea, 1);
  EXPECT_EQ(h->label.area.area.right, 9);
  EXPECT_EQ(h->label.area.hasFont, 1);
  EXPECT_STREQ(h->label.area.font.face.c_str(), "Tahoma");
  // An unknown word falls back to the font's own default, which differs from the 0x80900000 an
  // image gets.
  EXPECT_EQ(h->label.area.font.alignment, static_cast<LONG>(0x81E00000u));
}

TEST_F(SkinClassTest, ValuesAreCutAtTheWorkBuffer) {
  std::string longName(400, 'n');
  SkinClassHandle h = Load("\tlayer1\n\t\tname: " + longName + "\n");
  // One place of the buffer is left for the terminating zero. The 400 characters must exceed this
  // limit, or the name would not be cut at all.
  EXPECT_EQ(h->layers[0].name.length, kSkinValueMax - 1);
}

TEST(SkinRecordTest, ConstructionDefaults) {
  QORBASESKIN a, b;
  // Serial numbers rise with each construction, and a is built before b. A record created between
  // the two would break this.
  EXPECT_EQ(b.Serial(), a.Serial() + 1);
  EXPECT_TRUE(QORIsTypedRecord(&a.header, sizeof a.header, QOR_TAG_BASESKIN));
  EXPECT_EQ(a.titleInactiveBack, 0xFFFFFFFFu);
  // Layer indexes start at 0, so -1 is needed to say that no layer is meant.
  EXPECT_EQ(a.hotLayer, -1);
  EXPECT_EQ(a.secondLayer, -1);
  EXPECT_EQ(a.layers[3].enabled, 1);
  EXPECT_EQ(a.layers[3].forcedLayerState, 0xFFFFFFFFu);
  EXPECT_EQ(a.layers[3].resizeBorder, 4);
  EXPECT_EQ(a.frame.menuHeight, 22);
  EXPECT_EQ(a.focusSet.present, 0);
  EXPECT_EQ(a.namedSet.textLayer, -1);
  EXPECT_NE(a.frame.hand.cursor->handle, nullptr);
  // Cache, flag and width are filled by hand so that the reset has something to clear. The test
  // does not delete the cache itself; it expects SkinReset to leave a null pointer.
  a.layers[0].stripCache = new SharedHandle<SkinImage>();
  a.prepared = 1;
  a.preparedWidth = 10;
  SkinReset(&a);
  EXPECT_EQ(a.prepared, 0);
  EXPECT_EQ(a.preparedWidth, 0);
  EXPECT_EQ(a.layers[0].stripCache, nullptr);
}

// The second argument is what comes back for a null or unknown word, and "Center" with a capital
// is unknown. The known words are tried with 0, so their codes cannot come from the fallback. The
// casts are there because these codes have the top bit set and are negative as LONG.
TEST(SkinKeywordTest, PositionKeywords) {
  EXPECT_EQ(ParseImagePositionKeyword("hidden", 0), static_cast<LONG>(0xFFFFFFFFu));
  EXPECT_EQ(ParseImagePositionKeyword("centerbottom", 0), static_cast<LONG>(0x81D00000u));
  EXPECT_EQ(ParseImagePositionKeyword("left", 0), static_cast<LONG>(0x80A00000u));
  EXPECT_EQ(ParseImagePositionKeyword("Center", 7), 7);
  EXPECT_EQ(ParseImagePositionKeyword(nullptr, 7), 7);
}

}  // namespace skin_class_test
