// Attributes and expandos are one bag: case rules, types, className.
/*html
<div id="a" DataX="1" class="c1" onclick="return 1"></div>
*/
var a = document.getElementById('a');
assertEq(a.getAttribute('DataX', 1), '1', 'exact case finds the written name');
assertEq(a.getAttribute('datax', 1), null, 'exact case misses another case');
assertEq(a.getAttribute('datax'), '1', 'flags 0 ignore case');
assertEq(a.getAttribute('DATAX', 2), '1', 'flags 2 ignore case');
a.setAttribute('Foo', 5);
assertEq(a.getAttribute('foo'), 5, 'values keep their type');
assertEq(typeof a.getAttribute('Foo'), 'number', 'a number stays a number');
assertEq(a.getAttribute('Foo', 2), '5', 'flags 2 answer text');
assertEq(a.Foo, 5, 'attributes are properties');
a.expando1 = 'x';
assertEq(a.getAttribute('expando1'), 'x', 'expandos are attributes');
assertEq(a.className, 'c1', 'className reads class');
a.className = 'c2';
assertEq(a.getAttribute('class'), 'c2', 'class follows className');
assertEq(a.getAttribute('className'), 'c2', 'className is class');
a.setAttribute('bar', 1);
a.setAttribute('BAR', 2);
assertEq(a.getAttribute('bar', 1), 1, 'exact-case set keeps two entries (lower)');
assertEq(a.getAttribute('BAR', 1), 2, 'exact-case set keeps two entries (upper)');
assertEq(a.getAttribute('Bar'), 1, 'ignoring case finds the first written');
assertEq(a.removeAttribute('Foo'), true, 'removal answers true');
assertEq(a.getAttribute('Foo'), null, 'removed');
assertEq(a.getAttribute('nothing'), null, 'missing is null');
var names = [];
for (var k in a) names.push(k);
assertEq(names.join(','), 'id,DataX,class,onclick,expando1,bar,BAR', 'the bag in written order');
assertEq(a.uniqueID.indexOf('__id'), 0, 'uniqueID');
assertEq(a.uniqueID, a.uniqueID, 'uniqueID is stable');
