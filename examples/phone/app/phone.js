// A telephone in one window. The "sip" section of phone.def beside the
// application names the SIP server (server, port), the account (user,
// password), the address the dial field starts with (dial) and the local
// ports the account may take (ports, "first-last"). The page registers the
// account, places a call to the dial field's address with "Call", takes an
// incoming call with "Answer" and ends the current call with "Hang up". Each
// call is a line of the list; while a call talks, the level meter shows its
// speech level. Every step is also printed on the console ("phone: ...").
// Closing the window unregisters the account first.

var settings = {};
var account = null;
var current = null;     // the call that talks or rings
var ringing = null;     // an incoming call not yet answered
var registered = false;
var closing = false;
var meterCookie = null; // the level meter's behaviour while a call talks
var lines = [];         // the call list, newest first
var about = {};         // by call id: its list text and when it started talking

// Whether two script objects stand for the same call (each event brings an
// object of its own).
function same(a, b) { return a !== null && b !== null && String(a.Id) === String(b.Id); }

function callInfo(sip) {
  var id = String(sip.Id);
  if (!about[id]) about[id] = { text: "", started: 0 };
  return about[id];
}

function el(id) { return document.getElementById(id); }

// The folder of the page (skin classes and pictures lie beside it).
function pageFolder() {
  var here = String(document.URL);
  return here.substring(0, Math.max(here.lastIndexOf("/"), here.lastIndexOf("\\")) + 1);
}

// Reads the "sip" section of phone.def: its tab-indented "key: value" lines.
function readSettings() {
  var home = String(new QORHSGlobal().QORHSPath);
  if (home.length > 0 && home.charAt(home.length - 1) !== "\\" && home.charAt(home.length - 1) !== "/") home += "\\";
  var r = new VBArray(external.QORReadTextFile(home + "phone.def", 1)).toArray();
  if (r[0] !== 0) return false;
  var text = String(r[1]).split(/\r?\n/);
  var inSip = false;
  for (var i = 0; i < text.length; ++i) {
    var line = text[i];
    if (line.length > 0 && line.charAt(0) !== "\t" && line.charAt(0) !== " ") {
      inSip = line.replace(/\s+$/, "") === "sip";
      continue;
    }
    var colon = line.indexOf(":");
    if (inSip && colon > 0) {
      settings[line.substring(0, colon).replace(/^\s+/, "")] = line.substring(colon + 1).replace(/^\s+|\s+$/g, "");
    }
  }
  return settings.server !== undefined;
}

function say(text) {
  el("status").innerText = text;
  external.QOROutputToConsole("phone: " + text);
}

function listCall(text) {
  lines.unshift(text);
  if (lines.length > 10) lines.pop();
  el("calls").innerHTML = "<div>" + lines.join("</div><div>") + "</div>";
}

// Places an element and gives it a behaviour with a skin class of phone.hdc
// (the class's address is absolute, so the whole style is set at once).
function skin(id, className, behavior, place) {
  var e = el(id);
  e.style.cssText = place + "; -qor-class:url('" + pageFolder() + "phone.hdc#" + className + "')";
  e.addBehavior("#default#" + behavior);
}

function phoneStart() {
  // The page is drawn for 360 x 320 pixels: the window around it grows by
  // whatever frame it has.
  window.external.QORSetContainerSize(window.external, 360, 320);
  skin("frame", "frame", "QORFrame", "position:absolute; left:0px; top:0px; width:360px; height:320px");
  skin("call", "call", "QORButton", "position:absolute; left:12px; top:96px; width:88px; height:28px; cursor:pointer; -qor-label:Call");
  skin("answer", "answer", "QORButton", "position:absolute; left:108px; top:96px; width:88px; height:28px; cursor:pointer; -qor-label:Answer");
  skin("hangup", "hangup", "QORButton", "position:absolute; left:204px; top:96px; width:88px; height:28px; cursor:pointer; -qor-label:Hang up");
  if (!readSettings()) {
    say("phone.def has no sip section");
    return;
  }
  el("dial").value = settings.dial || "";
  account = new QORSIP();
  account.User = settings.user;
  account.Domain = settings.server;
  account.DisplayName = "Phone";
  account.AuthenticationPassword = settings.password || "";
  account.ProxyRemotePort = Number(settings.port || 5060);
  account.RegisterExpiration = 300;
  account.Outbound = 1;
  account.Transport = 1;
  var range = String(settings.ports || "5070-5079").split("-");
  var port = account.ProxyLocalPort(Number(range[0]), Number(range[1] || range[0]));
  var r = account.StartListener(0);
  say(r === 0 ? "registering " + settings.user + "@" + settings.server + " from port " + port
              : "the account did not start (" + r + ")");
}

// ---- the buttons ----
function phoneCall() {
  if (!registered || current) return;
  var target = String(el("dial").value);
  current = new QORSIP(account);
  var r = current.Invite(target);
  if (r !== 0) {
    say("the call to " + target + " was refused here (" + r + ")");
    current = null;
    return;
  }
  callInfo(current).text = "out " + target;
  say("calling " + target);
}

function phoneAnswer() {
  if (!ringing) return;
  current = ringing;
  ringing = null;
  var r = current.AcceptInvite();
  say(r === 0 ? "answering " + callInfo(current).text : "the call could not be answered (" + r + ")");
}

function phoneHangUp() {
  var call = current || ringing;
  if (!call) return;
  if (same(call, ringing)) {
    call.RefuseInvite(486, 0);
  } else {
    call.FinalizeSession(0, 0);
  }
  say("hanging up");
}

// ---- the level meter ----
function showMeter(call) {
  var m = el("meter");
  m.setAttribute("BarColor", "0xFF3CD23C");
  m.setAttribute("Orientation", "bottomtop");
  m.setAttribute("Interval", "100");
  m.setAttribute("SourceData", call);
  meterCookie = m.addBehavior("#default#QORAudioMeter");
}

function hideMeter() {
  if (meterCookie !== null) el("meter").removeBehavior(meterCookie);
  meterCookie = null;
}

// ---- the account ----
function QOROnSIPRegister(sip, code) {
  if (!registered) {
    registered = true;
    say("registered as " + settings.user + "@" + settings.server);
  }
  return 0;
}
function QOROnSIPError(sip, code, error) {
  say("SIP error " + code + (error !== undefined ? " " + error : ""));
  return 0;
}
function QOROnSIPLocalDisconnect(sip, code) {
  if (closing) setTimeout(function () { window.close(); }, 0);
  return 0;
}

// Closing the window unregisters the account first; the window closes once
// the account has stopped (or after 5 seconds).
function QOROnClosingWindow() {
  if (!registered || closing) return 0x2001;
  closing = true;
  if (current) current.FinalizeSession(0, 0);
  account.StopListener(0);
  setTimeout(function () { window.close(); }, 5000);
  return 0x2002;
}

// ---- calls ----
function QOROnSIPInvite(sip, code) {
  if (code !== 1) return true;
  if (current || ringing) {
    sip.RefuseInvite(486, 0);
    return true;
  }
  ringing = sip;
  var from = sip.From;
  callInfo(sip).text = "in " + String(from.URI);
  say("incoming call from " + String(from.URI));
  return true;
}

function QOROnAcceptSIPInvite(sip, code) {
  sip.Focus = true;
  say("talking: " + callInfo(sip).text);
  showMeter(sip);
  callInfo(sip).started = new Date().getTime();
  return 0;
}

function ended(sip, how) {
  var info = callInfo(sip);
  var seconds = info.started ? Math.round((new Date().getTime() - info.started) / 1000) : 0;
  listCall(info.text + " " + how + (seconds > 0 ? " " + seconds + " s" : ""));
  delete about[String(sip.Id)];
  if (same(sip, current)) {
    current = null;
    hideMeter();
  }
  if (same(sip, ringing)) ringing = null;
  say("call ended: " + info.text + " " + how);
  sip.CloseTransaction();
  sip.DestroyTransaction();
  return 0;
}
function QOROnSIPInviteFinalized(sip, code) { return ended(sip, "ended"); }
function QOROnSIPInviteRefused(sip, code) { return ended(sip, "refused " + code); }
function QOROnSIPInviteCancelled(sip, code) { return ended(sip, "cancelled"); }
function QOROnSIPInviteExpired(sip, code) { return ended(sip, "not answered"); }
