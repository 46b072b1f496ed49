// The JScript globals of every realm.
var e = Error(5, "x");
assert(e.number === 5 && e.description === "x" && e.message === "x", "Error(number, description)");
assert(e instanceof Error, "instanceof Error");
assert(new Error("m").description === "m", "Error(message) has a description");
assert(new TypeError("t") instanceof Error, "subclasses stay errors");

function numberOf(f) { try { f(); } catch (err) { return err.number + ":" + (err.description === err.message); } return "none"; }
assert(numberOf(function () { eval("a b"); }) === "-2146827286:true", "SyntaxError number");
assert(numberOf(function () { notDefinedAnywhere; }) === "-2146823279:true", "ReferenceError number");
assert(numberOf(function () { null.x; }) === "-2146823281:true", "TypeError number");
assert(numberOf(function () { new Array(-1); }) === "-2146827850:true", "RangeError number");
assert(numberOf(function () { new ActiveXObject("Msxml2.XMLHTTP"); }) === "-2146827859:true", "ActiveXObject");
assert(numberOf(function () { GetObject("x"); }) === "-2146827859:true", "GetObject");

assert(ScriptEngine() === "JScript" && ScriptEngineMajorVersion() === 5 && ScriptEngineMinorVersion() === 8,
       "ScriptEngine");
assert(ScriptEngineBuildVersion() === 18702, "build version agrees with @_jscript_build");
CollectGarbage();

// Enumerator over arrays and item(i) collections.
var seen = [];
for (var en = new Enumerator([1, 2, 3]); !en.atEnd(); en.moveNext()) seen.push(en.item());
assert(seen.join() === "1,2,3", "Enumerator over an array");
var coll = { length: 2, item: function (i) { return "i" + i; } };
en = Enumerator(coll);
en.moveNext();
assert(en.item() === "i1", "Enumerator over a collection");
en.moveNext();
assert(en.atEnd() && en.item() === undefined, "Enumerator end");
en.moveFirst();
assert(en.item() === "i0", "moveFirst");

// RegExp.$1 after each entry point.
/(b)(c)/.exec("abcd");
assert(RegExp.$1 === "b" && RegExp.$2 === "c" && RegExp.$3 === "", "exec");
assert(RegExp.leftContext === "a" && RegExp.rightContext === "d" && RegExp.lastMatch === "bc" && RegExp.index === 1,
       "contexts");
/(\d+)/.test("x42");
assert(RegExp.$1 === "42" && RegExp.input === "x42", "test");
"k=v".match(/(\w)=(\w)/);
assert(RegExp.$2 === "v", "match");
"a1b2".replace(/([a-z])(\d)/g, "");
assert(RegExp.$1 === "b" && RegExp.$2 === "2", "replace records the last match");
"hello".search(/(l+)/);
assert(RegExp.$1 === "ll", "search");
var g = /o/g;
"foo".match(g);
assert(g.lastIndex === 0, "recording leaves lastIndex alone");

// Conditional compilation reaches script: the predefined variables.
/*@cc_on
assert(@_jscript === true && @_jscript_version === 5.8, "predefined variables");
@*/
var quirks = 0;
{ function inBlock() { return 1; } }
quirks += inBlock();
<!-- an HTML comment opener starts a line comment
assert(quirks === 1, "function statements in blocks and <!-- are accepted");

// Legacy date texts (local time unless marked GMT).
var dates = [
  ["12/13/2026 01:02:03", new Date(2026, 11, 13, 1, 2, 3)],
  ["12/13/2026 1:02 PM", new Date(2026, 11, 13, 13, 2, 0)],
  ["12/13/2026 12:30 AM", new Date(2026, 11, 13, 0, 30, 0)],
  ["2/3/2027", new Date(2027, 1, 3)],
  ["2026/12/13", new Date(2026, 11, 13)],
  ["Dec 13, 2026", new Date(2026, 11, 13)],
  ["December 1 1999", new Date(1999, 11, 1)],
  ["Sun, 13 Dec 2026 01:02:03 GMT", new Date(Date.UTC(2026, 11, 13, 1, 2, 3))]
];
for (var di = 0; di < dates.length; ++di) {
  assert(Date.parse(dates[di][0]) === dates[di][1].getTime(), "Date.parse " + dates[di][0]);
  assert(new Date(dates[di][0]).getTime() === dates[di][1].getTime(), "new Date " + dates[di][0]);
}
assert(isNaN(Date.parse("13/45/2026 99:99")) && isNaN(Date.parse("someday")), "nonsense is NaN");
assert(Date.parse("2026-12-13T00:00:00Z") === Date.UTC(2026, 11, 13), "standard forms still parse");
assert(new Date(0) instanceof Date && typeof Date() === "string", "Date keeps its forms");
/(z)/.exec("z");
Date.parse("12/13/2026");
assert(RegExp.$1 === "z", "date parsing leaves RegExp.$1 alone");
