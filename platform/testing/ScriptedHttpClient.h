#pragma once
// A test double of platform/HttpClient.h. Only tests and fuzz targets link it
// (callerid_platform_testing); production code never includes platform/testing/.

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/Mutex.h"

namespace callerid::platform {

// Test client: records every request and answers through a handler (by
// default 200 with an empty body). Thread-safe; the handler runs on the
// sending thread, outside the client's lock.
class ScriptedHttpClient : public HttpClient {
 public:
  using Handler = std::function<HttpResult(const HttpRequest& request, size_t index)>;

  ScriptedHttpClient() = default;
  explicit ScriptedHttpClient(Handler handler);
  void setHandler(Handler handler);
  HttpResult send(const HttpRequest& request) override;
  std::vector<HttpRequest> requests() const;
  size_t count() const;

 private:
  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<HttpRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace callerid::platform
