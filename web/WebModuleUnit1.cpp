/*
 * TWebModule1 routes one request: CORS headers, the test hook, then the monitor page for the root
 * and any path outside the REST prefix, else its own RestDispatcher. WebModulePool counts active
 * instances under a mutex and keeps returned ones in idle_ for reuse. A Lease's destructor calls
 * release, so every successful acquire is paired with one release.
 */
#include "web/WebModuleUnit1.h"
#include "platform/Text.h"

#include <exception>

namespace callerid {

TWebModule1::TWebModule1(const WebModuleContext& context)
    : context_(context), DSHTTPWebDispatcher1(context.state, context.sessions) {}

void TWebModule1::WebModuleBeforeDispatch(const HttpRequest&, HttpResponse& Response,
                                          bool& Handled) {
  Response.setHeader("Access-Control-Allow-Origin", "*");
  Response.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  Response.setHeader("Access-Control-Allow-Headers",
                     "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  Handled = false;
}

void TWebModule1::WebActionItem1(const HttpRequest&, HttpResponse& Response) {
  Response.status = 200;
  Response.contentType = HttpResponse::kDefaultContentType;
  // The handler resolves tags through this instance's context.
  Response.body = context_.page.produce([this](std::string_view tag, std::string_view params) {
    return PageProducer1HTMLTag(tag, params);
  });
}

std::string TWebModule1::PageProducer1HTMLTag(std::string_view TagString, std::string_view) {
  if (!platform::equalsAsciiNoCase(TagString, "IPPort")) return {};
  return context_.state.LocalAddress.get() + ":" + std::to_string(context_.state.ServerPort.load());
}

void TWebModule1::Dispatch(const HttpRequest& Request, HttpResponse& Response) {
  try {
    bool handled = false;
    WebModuleBeforeDispatch(Request, Response, handled);
    if (context_.dispatchHook) context_.dispatchHook(Request);
    if (Request.path == "/" || Request.path.empty()) {
      WebActionItem1(Request, Response);
    } else if (RestDispatcher::matchesPath(Request.path)) {
      try {
        DSHTTPWebDispatcher1.handle(Request, Response);
      } catch (...) {
        // The REST route always counts as handled; what escaped it leaves
        // only the status (the body is generated from it).
        Response.status = 500;
        Response.reason.clear();
        Response.contentType.clear();
        Response.body.clear();
        Response.removeHeader("Pragma");
      }
    } else {
      WebActionItem1(Request, Response);
    }
  } catch (const std::exception& e) {
    Response.status = 500;
    Response.reason.clear();
    Response.contentType = HttpResponse::kDefaultContentType;
    Response.body = internalErrorPage(e.what(), Request.path);
  } catch (...) {
    Response.status = 500;
    Response.reason.clear();
    Response.contentType = HttpResponse::kDefaultContentType;
    Response.body = internalErrorPage("Unknown error", Request.path);
  }
}

WebModulePool::Lease::Lease(WebModulePool* pool, std::unique_ptr<TWebModule1> module)
    : pool_(pool), module_(std::move(module)) {}

WebModulePool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), module_(std::move(other.module_)) {
  // The moved-from lease keeps no pool, so its destructor returns nothing.
  other.pool_ = nullptr;
}

WebModulePool::Lease::~Lease() {
  // An empty lease from a refused acquire has no pool and returns nothing.
  if (pool_ && module_) pool_->release(std::move(module_));
}

WebModulePool::WebModulePool(const WebModuleContext& context, size_t maxActive)
    : context_(context), maxActive_(maxActive) {
  // Instances are made only while none is idle, so there are never more
  // than maxActive; with the room reserved, release cannot fail.
  idle_.reserve(maxActive);
}

WebModulePool::Lease WebModulePool::acquire() {
  std::unique_ptr<TWebModule1> module;
  {
    platform::MutexLock lock(mu_);
    // A refused request returns before the count rises, so it holds no slot.
    if (active_ >= maxActive_) return Lease();
    ++active_;
    if (!idle_.empty()) {
      module = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // A new instance is built outside the lock; if its constructor throws, the slot is given back
  // before rethrowing.
  if (!module) {
    try {
      module = std::make_unique<TWebModule1>(context_);
    } catch (...) {
      platform::MutexLock lock(mu_);
      --active_;
      throw;
    }
  }
  return Lease(this, std::move(module));
}

void WebModulePool::release(std::unique_ptr<TWebModule1> module) {
  platform::MutexLock lock(mu_);
  --active_;
  idle_.push_back(std::move(module));
}

size_t WebModulePool::activeCount() const {
  platform::MutexLock lock(mu_);
  return active_;
}

size_t WebModulePool::idleCount() const {
  platform::MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace callerid
