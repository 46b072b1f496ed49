// Web fetches off the window thread: the worker that fetches a page (with the
// parts its markup names) or one part, the answer posted back to the thread
// that asked, credentials asked there, and cancellation.
#include "platform/browser/dom.h"

#include "platform/user/thread_calls.h"

#include <plat/thread.h>

#include <algorithm>
#include <thread>

namespace plat::browser {

namespace {

void WipeSecret(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// Parts of one page fetched with it. Scripts are all fetched (the parser
// runs them in order); other parts past this many load later, as script
// inserts them.
constexpr size_t kMaxPageParts = 64;
// Part addresses read from one page's markup.
constexpr size_t kMaxPageAddresses = 1024;

// The web parts a page loads while it is parsed, fetched on the worker so
// that parsing does not wait on the network: those its markup names, and
// in turn those of the frame pages among them, down to the frame depth
// limit (a part the server guards with credentials is left to load later,
// when the window thread can ask for them).
void FetchPageParts(const plat::inet::WebRequest& page, const plat::inet::WebResponse& r, WebParts* out) {
  struct Pending {
    std::u16string url;
    const std::string* body;  // kept by the response or by out
    std::string type;
    int depth;
  };
  std::vector<Pending> pages{{FromUtf8(r.url.data(), r.url.size()), &r.body, r.contentType, 0}};
  size_t total = 0, others = 0;
  for (size_t next = 0; next < pages.size(); ++next) {
    const Pending current = pages[next];
    if (!current.type.empty() && current.type.find("html") == std::string::npos) continue;
    std::vector<std::u16string> frames, scripts;
    const std::vector<std::u16string> parts =
        PageParts(DecodePage(*current.body, current.type), current.url, kMaxPageAddresses, &frames, &scripts);
    for (const std::u16string& part : parts) {
      if (page.cancel->load() || total > 4 * kMaxWebDocumentBytes) return;
      const std::u16string key = part.substr(0, part.find(u'#'));
      if (!IsWebAddress(key) || out->parts.count(key)) continue;
      const bool script = std::find(scripts.begin(), scripts.end(), part) != scripts.end();
      if (!script && others >= kMaxPageParts) continue;
      if (!script) ++others;
      plat::inet::WebRequest request = WebPartRequest(key, current.url, {});
      request.userAgent = page.userAgent;
      request.cancel = page.cancel;
      plat::inet::WebResponse got = plat::inet::FetchWeb(request);
      const bool frame = std::find(frames.begin(), frames.end(), part) != frames.end();
      if (got.error == 0 && got.status == 401 && got.authAsked) {
        // A frame page asks when it loads; the host is asked for the other
        // parts on the window thread before the page loads.
        if (frame) continue;
        out->guarded.push_back(key);
      }
      WebPart& slot = out->parts[key] = WebPartOf(std::move(got));
      total += slot.bytes.size();
      // A frame's page: its own parts come next (map nodes stay put, so
      // the body is read where it is kept).
      if (frame && slot.ok && current.depth < kMaxFrameDepth)
        pages.push_back({slot.url, &slot.bytes, slot.mime, current.depth + 1});
    }
  }
}

}  // namespace

plat::inet::WebRequest WebPartRequest(const std::u16string& url, const std::u16string& referer,
                                      const std::u16string& userAgent) {
  plat::inet::WebRequest request;
  request.url = Utf8(url);
  request.referer = Utf8(referer.substr(0, referer.find(u'#')));
  request.userAgent = Utf8(userAgent.empty() ? std::u16string(kEngineUserAgent) : userAgent);
  request.maxBytes = kMaxWebDocumentBytes;
  request.timeoutSeconds = kWebPartTimeoutSeconds;
  return request;
}

std::u16string WebAddressOf(const plat::inet::WebResponse& response, const std::u16string& asked) {
  std::u16string address = FromUtf8(response.url.data(), response.url.size());
  const size_t hash = asked.find(u'#');
  if (hash != std::u16string::npos && address.find(u'#') == std::u16string::npos) address += asked.substr(hash);
  return address;
}

WebPart WebPartOf(plat::inet::WebResponse response) {
  WebPart part;
  part.ok = response.error == 0 && response.status < 400;
  part.failure = part.ok ? 0 : WebFailureStatus(response);
  part.url = FromUtf8(response.url.data(), response.url.size());
  part.mime = std::move(response.contentType);
  // A server's page for an HTTP error is kept: a frame may show it.
  if (response.error == 0) part.bytes = std::move(response.body);
  return part;
}

std::shared_ptr<WebJob> WebJob::Start(plat::inet::WebRequest request, bool withParts, Credentials ask,
                                      Arrived arrived) {
  auto job = std::make_shared<WebJob>();
  job->thread_ = GetCurrentThreadId();
  job->withParts_ = withParts;
  job->ask_ = std::move(ask);
  job->arrived_ = std::move(arrived);
  auto shared = std::make_shared<plat::inet::WebRequest>(std::move(request));
  shared->cancel = &job->cancel_;
  Run(job, std::move(shared));
  return job;
}

void WebJob::Run(std::shared_ptr<WebJob> job, std::shared_ptr<plat::inet::WebRequest> request) {
  std::thread([job, request] {
    auto result = std::make_shared<Result>();
    result->response = plat::inet::FetchWeb(*request);
    WipeSecret(request->password);
    const plat::inet::WebResponse& r = result->response;
    if (job->withParts_ && r.error == 0 && !(r.status == 401 && r.authAsked)) {
      result->parts = std::make_shared<WebParts>();
      FetchPageParts(*request, r, result->parts.get());
    }
    if (job->cancel_.load()) return;
    plat::user::PostToThread(job->thread_, [job, request, result] { job->Arrive(request, result); });
  }).detach();
}

bool WebJob::AskForParts(const std::shared_ptr<plat::inet::WebRequest>& request,
                         const std::shared_ptr<Result>& result) {
  if (partsAsked_ || !ask_ || !result->parts || result->parts->guarded.empty()) return false;
  partsAsked_ = true;
  // The page's guarded parts: those the host answers for are fetched again.
  auto asked = std::make_shared<std::vector<plat::inet::WebRequest>>();
  const Credentials ask = ask_;
  const std::u16string page = FromUtf8(result->response.url.data(), result->response.url.size());
  for (const std::u16string& part : result->parts->guarded) {
    plat::inet::WebRequest again = WebPartRequest(part, page, {});
    again.userAgent = request->userAgent;
    again.cancel = &cancel_;
    if (ask(part, &again.user, &again.password) && arrived_)
      asked->push_back(std::move(again));
    else
      WipeSecret(again.password);
    if (!arrived_) break;
  }
  if (!arrived_) {
    for (plat::inet::WebRequest& a : *asked) WipeSecret(a.password);
    return true;  // cancelled meanwhile: nothing arrives
  }
  if (asked->empty()) return false;
  std::thread([job = shared_from_this(), request, result, asked] {
    for (plat::inet::WebRequest& again : *asked) {
      if (job->cancel_.load()) break;
      const std::u16string key = FromUtf8(again.url.data(), again.url.size());
      result->parts->parts[key] = WebPartOf(plat::inet::FetchWeb(again));
      WipeSecret(again.password);
    }
    if (job->cancel_.load()) return;
    plat::user::PostToThread(job->thread_, [job, request, result] { job->Arrive(request, result); });
  }).detach();
  return true;
}

void WebJob::Arrive(const std::shared_ptr<plat::inet::WebRequest>& request, const std::shared_ptr<Result>& result) {
  if (!arrived_) return;  // cancelled meanwhile
  const plat::inet::WebResponse& r = result->response;
  if (r.error == 0 && r.status == 401 && r.authAsked && ask_ && !credentialsTried_) {
    credentialsTried_ = true;
    // The host's answer may run page script, which may cancel this job.
    const Credentials ask = ask_;
    const bool given = ask(FromUtf8(request->url.data(), request->url.size()), &request->user, &request->password);
    if (given && arrived_) {
      Run(shared_from_this(), request);
      return;
    }
    WipeSecret(request->password);
    if (!arrived_) return;
  }
  if (AskForParts(request, result)) return;
  Arrived arrived = std::move(arrived_);
  arrived_ = nullptr;
  ask_ = nullptr;
  arrived(*result);
}

void WebJob::Cancel() {
  cancel_ = true;
  arrived_ = nullptr;
  ask_ = nullptr;
}

void DocState::StartWebFetch(plat::inet::WebRequest request, std::function<void(const WebPart&)> arrived) {
  if (closed) return;
  // Finished jobs leave the list as new ones join it.
  webJobs.erase(std::remove_if(webJobs.begin(), webJobs.end(), [](const auto& j) { return !j->Live(); }),
                webJobs.end());
  webJobs.push_back(WebJob::Start(
      std::move(request), false,
      [this](const std::u16string& address, std::string* user, std::string* password) {
        return !closed && site && site->AskCredentials(address, user, password);
      },
      [this, arrived = std::move(arrived)](WebJob::Result& got) {
        if (closed) return;
        arrived(WebPartOf(std::move(got.response)));
      }));
}

bool DocState::FetchLater(const std::u16string& absolute, std::function<void(const WebPart&)> arrived) {
  if (closed || !IsWebAddress(absolute)) return false;
  const std::u16string key = absolute.substr(0, absolute.find(u'#'));
  if (prefetched && prefetched->parts.count(key)) return false;
  StartWebFetch(WebPartRequest(key, url, site ? site->UserAgent() : std::u16string()), std::move(arrived));
  return true;
}

void DocState::CancelWebFetches() {
  std::vector<std::shared_ptr<WebJob>> jobs;
  jobs.swap(webJobs);
  for (const auto& job : jobs) job->Cancel();
}

}  // namespace plat::browser
