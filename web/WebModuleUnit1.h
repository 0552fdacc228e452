#pragma once
// The dispatch module TWebModule1 and its pool. One instance serves one
// request at a time; instances are pooled and reused, and at most
// kMaxActiveModules serve at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "service/core/SharedState.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/PageProducer.h"
#include "web/RestDispatcher.h"
#include "web/RestSessionRegistry.h"

namespace callerid {

// What every instance shares. Outlives the instances; the hook is set
// before serving starts and not changed while requests run.
struct WebModuleContext {
  SharedState& state;
  RestSessionRegistry& sessions;
  const PageProducer& page;
  // Tests only: runs inside the dispatch, after the CORS headers and before
  // the routing, on the request's thread. It may block (to hold an instance
  // busy) or throw (to reach the error page).
  std::function<void(const HttpRequest&)> dispatchHook;
};

class TWebModule1 {
 public:
  explicit TWebModule1(const WebModuleContext& context);

  // The whole dispatch of one request: before-dispatch handler, then the
  // root action, the REST dispatcher or the default action. An error that
  // escapes the REST layer makes the answer 500; any other error the
  // internal-error page.
  void Dispatch(const HttpRequest& Request, HttpResponse& Response);

  // Stamps the three CORS headers; never marks the request handled.
  void WebModuleBeforeDispatch(const HttpRequest& Request, HttpResponse& Response, bool& Handled);
  // The monitor page, produced afresh.
  void WebActionItem1(const HttpRequest& Request, HttpResponse& Response);
  // "IPPort" (case ignored) -> LocalAddress ":" ServerPort; other tags -> "".
  std::string PageProducer1HTMLTag(std::string_view TagString, std::string_view TagParams);

 private:
  const WebModuleContext& context_;
  RestDispatcher DSHTTPWebDispatcher1;
};

class WebModulePool {
 public:
  // A module taken from the pool; going out of scope returns it as idle.
  class Lease {
   public:
    Lease() = default;
    Lease(WebModulePool* pool, std::unique_ptr<TWebModule1> module);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return module_ != nullptr; }
    TWebModule1* operator->() const { return module_.get(); }

   private:
    WebModulePool* pool_ = nullptr;
    std::unique_ptr<TWebModule1> module_;
  };

  WebModulePool(const WebModuleContext& context, size_t maxActive);

  // An idle instance, else a new one; an empty lease when `maxActive` are
  // already active. Thread-safe.
  Lease acquire();
  size_t activeCount() const;
  size_t idleCount() const;

 private:
  void release(std::unique_ptr<TWebModule1> module);

  const WebModuleContext& context_;
  const size_t maxActive_;
  mutable platform::Mutex mu_;  // held only to move an instance
  std::vector<std::unique_ptr<TWebModule1>> idle_ GUARDED_BY(mu_);
  size_t active_ GUARDED_BY(mu_) = 0;
};

}  // namespace callerid
