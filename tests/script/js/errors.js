// Failing host calls throw Error objects carrying the HRESULT.
try {
  host.bad;
  assert(false, "no throw");
} catch (e) {
  assert(e instanceof Error, "an Error");
  assert(e.number == -2147352573, "number " + e.number);
  assert(e.description == "Object doesn't support this property or method", e.description);
  assert(e.message == e.description, "message");
}

// A C++ exception in native code arrives as a script Error.
try {
  host.boom();
  assert(false, "no throw");
} catch (e) {
  assert(e instanceof Error && e.message == "native failure", e.message);
}

// Errors of script code pass through host calls unchanged when no native frame is involved.
var caught = null;
try { (function () { throw new TypeError("t"); })(); } catch (e) { caught = e; }
assert(caught instanceof TypeError, "script errors keep their type");
