// Elements with an id or name are globals of the page, until script shadows them.
/*html
<div id="box">b</div><span name="dup"></span><span name="dup"></span>
<div id="shadowed"></div><div id="bare"></div><div id="fn"></div>
<script>var shadowed = 5; var bare; function fn() { return 'f'; }</script>
*/
assertEq(box.tagName, 'DIV', 'an id is a global');
assertEq(box, document.getElementById('box'), 'the global is the element');
assertEq(window.box, box, 'reached through window too');
assertEq(dup.length, 2, 'a shared name gives a collection');
assertEq(dup[1].getAttribute('name'), 'dup', 'collection items');
assertEq(shadowed, 5, 'var with a value shadows');
assertEq(typeof bare, 'object', 'a bare var does not shadow');
assertEq(fn(), 'f', 'a function declaration shadows');
box = 7;
assertEq(box, 7, 'assignment defines an own global');
assertEq(document.getElementById('box').tagName, 'DIV', 'the element stays');
var d = document.createElement('div');
d.id = 'later';
document.body.appendChild(d);
assertEq(later, d, 'inserted elements become globals');
var e = document.createElement('div');
document.body.appendChild(e);
e.id = 'renamed';
assertEq(renamed, e, 'an id given after insertion');
document.body.removeChild(d);
assertEq(typeof later, 'undefined', 'removed elements are no longer named');
