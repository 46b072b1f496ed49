// A telephone page: registers an account, calls the configured target, talks,
// sends DTMF digits, holds and resumes, hangs up, then takes one incoming
// call, talks and hangs up. Every event the page receives is written, one per
// line, to "calls.events" beside the application; after the last hang-up the
// page unregisters, sets the exit code and closes, which ends the application.
// The settings come from "calls.cfg" (key=value lines) beside the application.
//
// With mode=conference the page calls target, then target2. Once both are
// answered, both join the conference (only the first with members=first) and
// the second takes the focus (noting "conference" with both calls' conference
// and focus flags); the first call, in the conference without the focus,
// sends the digits, and both calls are hung up.
//
// With mode=answer the page places no call: once registered it answers every
// call made to the account, without moving the focus (so no call is put on
// hold; with focus=1 each answered call takes it), refuses 486 a call it cannot take, and ends when a file
// "calls.stop" appears beside the application. It notes "answered N" and
// "refused N" with the running counts, and "ended N" as calls end.
//
// In bench mode, play=<WAV beside the application> plays that sound into the
// call as its talk starts (noting "play <status>"), stopAfter=<ms> stops it
// that long after (noting "stopped"), and micCheckAfter=<ms> asks whether the
// microphone may be used that long after the talk starts (noting
// "microphone <answer>"). speakerVolume=<percent> opens the container's own
// audio device as the talk starts (noting "open <answer>") and sets its
// SpeakerVolume volumeAfter=<ms> later (noting "speaker <value read back>").
// benchDigits=1 sends the digits talk=<ms> after the talk starts;
// acceptDigit=<digit> sends that digit from the answered call's accept
// handler, before the talk starts (noting "accept-dtmf <digit> <result>"),
// and mediaDigit=<digit> from the handler of the call's first media start
// (noting "media-dtmf <digit> <result>").
//
// With meter=1 the outgoing call's played audio shows on the page while the
// call lasts: a level meter (magenta bar, 20 x 60 pixels at 10,40) and an
// audio scope (yellow bars, 40 x 60 pixels at 40,40) whose source is the
// call; the page runs in a window of its own (Meter.html, 200 x 120 pixels
// at the screen's top-left corner), notes "meters" once both stand, and when the call has
// ended it notes "meters-ended" and waits 2 s before it ends.

var cfg = {};
var lines = [];
var acc = null;
var outgoing = null;
var incoming = null;
var second = null;    // conference mode: the call to target2
var conferenceEnded = 0;
var registered = false;
var finished = false;
var holdStep = "";    // "hold", then "resume": what the page asked of the outgoing call
var kDone = 42;       // the exit code of a run that went as planned
var kFailed = 2;      // a step the page took was refused
var kTimedOut = 9;    // the run did not end in time
var home = "";        // the application's folder
var answered = 0;     // answer mode: calls taken, refused and ended so far
var refused = 0;
var endedCalls = 0;
var meterWindow = typeof meterPage !== "undefined";  // this page is Meter.html
var playJob = null;   // the sound played into the call (play=)
var mediaDigitSent = false;  // mediaDigit= went with the first media start


function readSettings() {
  home = String(new QORHSGlobal().QORHSPath);
  if (home.length > 0 && home.charAt(home.length - 1) !== "\\" && home.charAt(home.length - 1) !== "/") home += "\\";
  var r = new VBArray(external.QORReadTextFile(home + "calls.cfg", 1)).toArray();
  if (r[0] !== 0) return false;
  var text = String(r[1]).split(/\r?\n/);
  for (var i = 0; i < text.length; ++i) {
    var eq = text[i].indexOf("=");
    if (eq > 0) cfg[text[i].substring(0, eq)] = text[i].substring(eq + 1);
  }
  return true;
}

function note(line) {
  lines.push(line);
  external.QORWriteTextFile(home + "calls.events", lines.join("\n") + "\n", 2);
}

// Which of the page's transactions an event names.
function who(sip) {
  if (!sip) return "none";
  if (acc && sip.Id === acc.Id) return "account";
  if (outgoing && sip.Id === outgoing.Id) return "out";
  if (incoming && sip.Id === incoming.Id) return "in";
  if (second && sip.Id === second.Id) return "second";
  return "other";
}

function event(name, sip, code, extra) {
  // Answer mode keeps its notes short: only the account's events.
  if (cfg.mode === "answer" && who(sip) !== "account") return 0;
  note(name + " " + who(sip) + " " + code + (extra !== undefined ? " " + extra : ""));
  return 0;
}

function finish(code) {
  if (finished) return;
  finished = true;
  note("exit " + code);
  external.QORHSSetExitCode(code);
  if (registered) {
    acc.StopListener(0);
    // The page closes once the account has stopped, or after a bound.
    setTimeout(function () { window.close(); }, 5000);
  } else {
    window.close();
  }
}

// An empty list leaves the call's codecs to the system (SetCodecs is not called).
function useCodecs(sip) {
  if (!cfg.codecs) return;
  sip.SetCodecs("", 0);
  var list = cfg.codecs.split(";");
  for (var i = 0; i < list.length; ++i) {
    var r = sip.SetCodecs(list[i], 1);
    if (r !== 0) note("codec-refused " + list[i] + " " + r);
  }
}

function placeCall() {
  outgoing = new QORSIP(acc);
  useCodecs(outgoing);
  var r = outgoing.Invite(cfg.target);
  note("invite " + r);
  if (r !== 0) finish(kFailed);
}

// Conference mode, both calls answered: the conference forms around the
// second call's focus, then the first call sends the digits.
function joinConference() {
  outgoing.PutOnConference = true;
  if (cfg.members !== "first") second.PutOnConference = true;
  second.Focus = true;
  note("conference " + outgoing.PutOnConference + " " + second.PutOnConference + " " + outgoing.Focus + " " +
       second.Focus);
  setTimeout(function () {
    sendDigits(settingDigits(), function () {
      hangUp(outgoing);
      hangUp(second);
    }, outgoing);
  }, Number(cfg.talk));
}

function placeSecondCall() {
  second = new QORSIP(acc);
  useCodecs(second);
  var r = second.Invite(cfg.target2);
  note("invite second " + r);
  if (r !== 0) finish(kFailed);
}

// The digits of the settings as numbers.
function settingDigits() {
  var digits = cfg.digits.split(",");
  for (var i = 0; i < digits.length; ++i) digits[i] = Number(digits[i]);
  return digits;
}

// Digits 0-9, 10 for '*', 11 for '#', one every 400 ms on the call (the
// outgoing one when none is given); then `then`.
function sendDigits(digits, then, call) {
  var sip = call || outgoing;
  if (digits.length === 0) {
    then();
    return;
  }
  var r = sip.SendDTMF(digits[0], 1);
  note("dtmf " + digits[0] + " " + r);
  setTimeout(function () { sendDigits(digits.slice(1), then, sip); }, 400);
}

function hangUp(sip) {
  var r = sip.FinalizeSession(0, 0);
  note("hangup " + who(sip) + " " + r);
}

// The bench talk's sound steps (play=, stopAfter=, micCheckAfter=).
function soundSteps(sip) {
  if (cfg.play) {
    var r = new VBArray(external.QORPlaySound(null, sip, home + cfg.play, "", 0, 0, 0, 1, 1)).toArray();
    playJob = r[1];
    note("play " + r[0]);
    if (cfg.stopAfter) {
      setTimeout(function () {
        external.QORStopSound(playJob);
        note("stopped");
      }, Number(cfg.stopAfter));
    }
  }
  if (cfg.speakerVolume) {
    var own = new VBArray(external.QORGetContainer()).toArray()[1];
    note("open " + own.OpenAudioDevice());
    setTimeout(function () {
      own.SpeakerVolume = Number(cfg.speakerVolume);
      note("speaker " + own.SpeakerVolume);
    }, Number(cfg.volumeAfter || 0));
  }
  if (cfg.micCheckAfter) {
    setTimeout(function () {
      var ibc = new VBArray(external.QORGetContainer()).toArray()[1];
      note("microphone " + ibc.IsMicrophoneAccessGranted(0));
    }, Number(cfg.micCheckAfter));
  }
}

function talk(sip) {
  var ms = Number(cfg.talk);
  if (cfg.mode === "bench") {
    note("talking");
    soundSteps(sip);
    if (cfg.benchDigits === "1") {
      setTimeout(function () { sendDigits(settingDigits(), function () {}, sip); }, Number(cfg.talk));
    }
    setTimeout(function () { hangUp(sip); }, Number(cfg.benchTalk));
    return;
  }
  if (sip === incoming) {
    setTimeout(function () { hangUp(sip); }, ms);
    return;
  }
  setTimeout(function () {
    sendDigits(settingDigits(), function () {
      note("hold");
      holdStep = "hold";
      outgoing.PutOnHold = true;
    });
  }, ms);
}

// Opens Meter.html beside this page, at the screen's top-left corner in
// 200 x 120 pixels on a thread of its own, waits until it closes, then ends
// the application.
function openMeterWindow() {
  var here = String(document.URL);
  var address = here.substring(0, Math.max(here.lastIndexOf("/"), here.lastIndexOf("\\")) + 1) + "Meter.html";
  var opened = new VBArray(external.QORNewWindow(null, address, "Calls", 0, 0, 200, 120, 0, null, "meter", "",
                                                  0x2 | 0x40, "")).toArray();
  if (opened.length > 1 && opened[0] == 0) external.QORWaitWindowToClose(opened[1]);
  else external.QOROutputToConsole("meter window not opened: " + opened.join());
  window.close();
}

function callsStart() {
  if (!readSettings()) {
    setTimeout(function () { finish(kTimedOut); }, 90000);
    note("no-settings");
    finish(kFailed);
    return;
  }
  // The meters need a window to be seen in: the loader page opens Meter.html
  // (this script again) in one and waits until it closes.
  if (cfg.meter === "1" && !meterWindow) {
    openMeterWindow();
    return;
  }
  setTimeout(function () { finish(kTimedOut); }, Number(cfg.limit || 90000));
  acc = new QORSIP();
  acc.User = cfg.user;
  acc.Domain = "127.0.0.1";
  acc.DisplayName = "Calls";
  acc.AuthenticationPassword = cfg.password;
  acc.ProxyRemotePort = Number(cfg.registrar);
  acc.RegisterExpiration = 300;
  acc.Outbound = 1;
  acc.Transport = 1;
  acc.DTMFType = 2;     // digits as RFC 4733 telephone events
  var port = acc.ProxyLocalPort(Number(cfg.portFirst), Number(cfg.portLast));
  note("port " + port);
  var r = acc.StartListener(0);
  note("listen " + r);
  if (r !== 0) finish(kFailed);
}

// ---- the account ----
function QOROnSIPLocalConnect(sip, code) { return event("QOROnSIPLocalConnect", sip, code); }
// The account's last event once it stops: the page may close.
function QOROnSIPLocalDisconnect(sip, code) {
  event("QOROnSIPLocalDisconnect", sip, code);
  if (finished) setTimeout(function () { window.close(); }, 0);
  return 0;
}
function QOROnSIPRemoteConnect(sip, code) { return event("QOROnSIPRemoteConnect", sip, code); }
function QOROnSIPRemoteDisconnect(sip, code) { return event("QOROnSIPRemoteDisconnect", sip, code); }
function QOROnSIPReRegister(sip, code) { return event("QOROnSIPReRegister", sip, code); }
function QOROnSIPError(sip, code, error) { return event("QOROnSIPError", sip, code, error); }

function QOROnSIPRegister(sip, code) {
  event("QOROnSIPRegister", sip, code);
  if (!registered) {
    registered = true;
    if (cfg.mode === "answer") {
      note("ready-answer");
      watchForStop();
    } else {
      placeCall();
    }
  }
  return 0;
}

// A call's last event: a transaction that script handles stays alive after
// it ends until script closes it, and stays reachable until script lets it go.
function letGo(sip) {
  sip.CloseTransaction();
  sip.DestroyTransaction();
}

// Answer mode ends when the test leaves "calls.stop" beside the application.
function watchForStop() {
  var r = new VBArray(external.QORReadTextFile(home + "calls.stop", 1)).toArray();
  if (r[0] === 0) {
    note("stop answered " + answered + " refused " + refused + " ended " + endedCalls);
    finish(kDone);
    return;
  }
  setTimeout(watchForStop, 500);
}

function QOROnSIPUnRegister(sip, code) { return event("QOROnSIPUnRegister", sip, code); }

// ---- calls ----
function QOROnSIPInvite(sip, code) {
  if (code === 1 && cfg.mode === "answer") {
    useCodecs(sip);
    var r = sip.AcceptInvite();
    if (r === 0) {
      note("answered " + (++answered));
    } else {
      // Ended already when the engine had no channel for it; else refused here.
      sip.RefuseInvite(486, 0);
      note("refused " + (++refused) + " " + r);
    }
    return true;
  }
  if (code === 1) {
    incoming = sip;
    event("QOROnSIPInvite", sip, code);
    useCodecs(sip);
    note("accept " + sip.AcceptInvite());
  } else {
    event("QOROnSIPInvite", sip, code);
  }
  return true;
}

function QOROnSIPInviteRinging(sip, code) { return event("QOROnSIPInviteRinging", sip, code); }

function showMeters(call) {
  var m = document.createElement("div");
  m.id = "meter";
  m.style.cssText = "position:absolute; left:10px; top:40px; width:20px; height:60px";
  m.setAttribute("BarColor", "0xFFFF00FF");
  m.setAttribute("Orientation", "bottomtop");
  m.setAttribute("Interval", "50");
  m.setAttribute("SourceData", call);
  m.SourceType = "OUTPUT";
  document.body.appendChild(m);
  m.addBehavior("#default#QORAudioMeter");
  var a = document.createElement("div");
  a.id = "scope";
  a.style.cssText = "position:absolute; left:40px; top:40px; width:40px; height:60px; ASBarColor:#FFFF00;" +
                    " ASPaintPeaks:false";
  a.setAttribute("ASSampleRate", "8000");
  a.setAttribute("ASChannels", "1");
  a.setAttribute("ASSampleWidth", "256");
  a.setAttribute("ASSourceType", "OUTPUT");
  a.setAttribute("ASSourceData", call);
  document.body.appendChild(a);
  a.addBehavior("#default#QORAudioScope");
  note("meters " + a.QORPlay());
}

function QOROnAcceptSIPInvite(sip, code) {
  // Answer mode moves the focus only when asked (focus=1): one call at a time.
  if (cfg.mode === "answer") {
    if (cfg.focus === "1") sip.Focus = true;
    return 0;
  }
  event("QOROnAcceptSIPInvite", sip, code);
  if (cfg.mode === "conference") {
    if (who(sip) === "out") placeSecondCall();
    else joinConference();
    return 0;
  }
  var call = who(sip) === "out" ? outgoing : incoming;
  if (cfg.acceptDigit) note("accept-dtmf " + cfg.acceptDigit + " " + call.SendDTMF(Number(cfg.acceptDigit), 1));
  call.Focus = true;
  if (cfg.meter === "1" && call === outgoing) showMeters(call);
  talk(call);
  return 0;
}

function QOROnSIPHoldChange(sip, code, local, remote, global) {
  event("QOROnSIPHoldChange", sip, code, local + "," + remote + "," + global);
  if (who(sip) !== "out") return 0;
  if (holdStep === "hold" && local) {
    holdStep = "resume";
    setTimeout(function () {
      note("resume");
      outgoing.PutOnHold = false;
    }, 1000);
  } else if (holdStep === "resume" && !local) {
    holdStep = "";
    setTimeout(function () { hangUp(outgoing); }, Number(cfg.talk));
  }
  return 0;
}

function QOROnSIPInviteFinalized(sip, code) {
  if (cfg.mode === "answer") {
    note("ended " + (++endedCalls));
    letGo(sip);
    return 0;
  }
  var which = who(sip);
  event("QOROnSIPInviteFinalized", sip, code);
  if (cfg.mode === "conference") {
    if (++conferenceEnded === 2) finish(kDone);
    return 0;
  }
  if (cfg.meter === "1" && which === "out") {
    note("meters-ended");
    setTimeout(function () { finish(kDone); }, 2000);
  } else if (cfg.mode === "bench" || which === "in") {
    finish(kDone);
  } else if (which === "out") {
    note("ready-incoming");
  }
  return 0;
}

function ended(name) {
  return function (sip, code) {
    if (cfg.mode === "answer") {
      note("ended " + (++endedCalls) + " " + name);
      letGo(sip);
      return 0;
    }
    event(name, sip, code);
    finish(kFailed);
    return 0;
  };
}
var QOROnSIPInviteRefused = ended("QOROnSIPInviteRefused");
var QOROnSIPInviteCancelled = ended("QOROnSIPInviteCancelled");
var QOROnSIPInviteExpired = ended("QOROnSIPInviteExpired");

// ---- media ----
function QOROnPlayRTPMedia(sip, code) {
  event("QOROnPlayRTPMedia", sip, code);
  if (cfg.mediaDigit && !mediaDigitSent && who(sip) === "out") {
    mediaDigitSent = true;
    note("media-dtmf " + cfg.mediaDigit + " " + sip.SendDTMF(Number(cfg.mediaDigit), 1));
  }
  return 0;
}
function QOROnRTPStartStreaming(sip, code) { return event("QOROnRTPStartStreaming", sip, code); }
function QOROnRTPStopStreaming(sip, code) { return event("QOROnRTPStopStreaming", sip, code); }
function QOROnStopRTPMedia(sip, code) { return event("QOROnStopRTPMedia", sip, code); }
function QOROnStartVEActivity(sip, code) { return event("QOROnStartVEActivity", sip, code); }
function QOROnStopVEActivity(sip, code) { return event("QOROnStopVEActivity", sip, code); }
