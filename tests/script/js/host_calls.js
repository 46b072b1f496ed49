// The calls each script form makes on a host object (rgvarg order: last argument first).
function calls(f) { hostLog(); f(); return hostLog(); }

assert(calls(function () { host.x; }) ==
       "GetDispID(x,0x1)\nGetMemberProperties(1,0x257)\nInvokeEx(1,0x2,[],named[])", "property read");
assert(calls(function () { host.x = "v"; }) ==
       "GetDispID(x,0x3)\nInvokeEx(1,0x4,[BSTR:v],named[-3])", "property write");
assert(calls(function () { host.m(1, "a"); }) ==
       "GetDispID(m,0x1)\nGetMemberProperties(2,0x257)\nInvokeEx(2,0x1,[BSTR:a,I4:1],named[])", "method call is one invoke");
// The thunk is cached: a second call asks for the form again but makes one invoke.
var m = host.m;
assert(calls(function () { m(true); }) == "InvokeEx(2,0x1,[BOOL:true],named[])", "stored thunk");
assert(host.m === host.m, "thunk reuse");
assert(calls(function () { new host.m(2); }) ==
       "GetDispID(m,0x1)\nGetMemberProperties(2,0x257)\nInvokeEx(2,0x16384,[I4:2],named[])", "construct through a thunk");
// Direct calls pass the caller's this (the global object) as the named DISPID_THIS.
assert(calls(function () { host(5); }) == "InvokeEx(0,0x1,[DISPATCH,I4:5],named[-613])", "direct call");
assert(calls(function () { host.call(null); }) == "GetDispID(call,0x1)\nInvokeEx(0,0x1,[DISPATCH],named[-613])",
       "call with null this");
// The host answers a number to construct: script cannot receive a non-object from new.
var number = 0;
assert(calls(function () { try { new host(1, 2); } catch (e) { number = e.number; } }) ==
       "InvokeEx(0,0x16384,[I4:2,I4:1],named[])", "construct");
assert(number == -2147467259, "constructor returned no object: " + number);
assert(calls(function () { "x" in host; }) == "GetDispID(x,0x1)", "in");
assert(calls(function () { host[0]; }) == "GetDispID(0,0x1)", "index read asks the name 0");
assert(host.nothing === undefined, "unknown names read undefined");
assert(typeof host.toString == "function", "inherited names come from the prototype");

// for-in and Object.keys list the members.
var keys = [];
for (var k in host) keys.push(k);
assert(keys.sort().join() == "bad,boom,d,m,x", "for-in: " + keys.join());
assert(Object.keys(host).length == 5, "Object.keys");

// Identity: the same native object is the same script object.
assert(host === host, "identity");

// Dual members read their value in comparisons and text.
assert(host.d == 42, "dual member value");
assert("" + host.d == "42", "dual member text");
assert(typeof host.d == "function", "dual member is a function");

// Deleting a member.
assert(calls(function () { delete host.x; }) == "DeleteMemberByName(x,0x1)", "delete");
assert(!("x" in host), "deleted member is gone");
