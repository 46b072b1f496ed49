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
