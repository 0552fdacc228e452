/*
 * Appends every request to a list under the mutex, then answers through a copy of the current
 * handler run outside the lock, passing the request's zero-based position in that list.
 */
#include "platform/testing/ScriptedHttpClient.h"

#include <utility>

namespace callerid::platform {

ScriptedHttpClient::ScriptedHttpClient(Handler handler) : handler_(std::move(handler)) {}

void ScriptedHttpClient::setHandler(Handler handler) {
  MutexLock lock(mu_);
  handler_ = std::move(handler);
}

HttpResult ScriptedHttpClient::send(const HttpRequest& request) {
  Handler handler;
  size_t index;
  {
    MutexLock lock(mu_);
    index = requests_.size();
    requests_.push_back(request);
    handler = handler_;
  }
  // No handler: status 200 with empty fields.
  if (!handler) return HttpAnswer{200, "", ""};
  return handler(request, index);
}

std::vector<HttpRequest> ScriptedHttpClient::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

size_t ScriptedHttpClient::count() const {
  MutexLock lock(mu_);
  return requests_.size();
}

}  // namespace callerid::platform
