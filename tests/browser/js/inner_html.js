// innerHTML and innerText round trips.
/*html
<body><div id="host"></div><div id="t"><div>a</div><div>b  c</div>d<br>e</div></body>
*/
var d = document.createElement('div');
var text = '<p class="x">a &amp; b &lt; c</p><br><span title="q&quot;">t</span><!--n-->';
d.innerHTML = text;
assertEq(d.innerHTML, text, 'serialization equals the normal form written');
assertEq(d.childNodes.length, 4, 'nodes made');
assertEq(d.firstChild.tagName, 'P', 'first child');
assertEq(d.firstChild.firstChild.nodeValue, 'a & b < c', 'entities decoded');
d.innerHTML = d.innerHTML;
assertEq(d.innerHTML, text, 'round trip is stable');
d.innerHTML = '<B><I>x</B>y</I>';
assertEq(d.innerHTML, '<b><i>x</i></b><i>y</i>', 'misnesting repaired, tags lower case');
d.innerHTML = '<td>cell</td>';
assertEq(d.innerHTML, 'cell', 'a cell outside a table is its text');
host.innerHTML = '<script>ran = 1;<\/script><i id="made"></i>';
assertEq(typeof ran, 'undefined', 'scripts inserted by innerHTML do not run');
assertEq(made.tagName, 'I', 'elements inserted by innerHTML are named');
assertEq(t.innerText, 'a\r\nb c\r\nd\r\ne', 'innerText: blocks and br give line breaks, spaces collapse');
var w = document.createElement('div');
w.innerText = 'one\ntwo <b>';
assertEq(w.innerHTML, 'one<br>two &lt;b&gt;', 'innerText writes text and br');
assertEq(w.outerHTML, '<div>one<br>two &lt;b&gt;</div>', 'outerHTML');
