#include "service/util/context.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvath {

struct Context::Node {
  // Forwards a parent's cancel to a child's own source.
  struct Forward {
    std::stop_source child;
    void operator()() const noexcept { child.request_stop(); }
  };

  std::shared_ptr<const Node> parent;
  std::string key;  // empty: no value at this node
  std::any value;
  std::optional<TimePoint> deadline;  // effective deadline (already min'ed)
  // Set on nodes made by WithCancel: the parent's cancel reaches this node's source
  // through `link` for as long as the node lives.
  std::optional<std::stop_callback<Forward>> link;
};

// Every empty context shares one root: nodes never change once made, so one serves all and
// an empty context costs no allocation.
Context::Context()
    : node_([] {
        static const std::shared_ptr<const Node> empty = std::make_shared<const Node>();
        return empty;
      }()) {}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->deadline = node_->deadline;
  return Context(std::move(n), token_);
}

Context Context::WithDeadline(TimePoint deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  return Context(std::move(n), token_);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  std::stop_source source;
  // A parent cancelled already cancels the child here, on this thread.
  if (token_.stop_possible()) n->link.emplace(token_, Node::Forward{source});
  std::stop_token token = source.get_token();
  return {Context(std::move(n), std::move(token)), [source]() mutable { source.request_stop(); }};
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (!n->key.empty() && n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::TimePoint> Context::Deadline() const { return node_->deadline; }

Context::TimePoint Context::DeadlineOr(TimePoint limit) const {
  return node_->deadline ? std::min(*node_->deadline, limit) : limit;
}

Status Context::Err() const {
  if (token_.stop_requested()) return Fail(CanceledError());
  if (node_->deadline && Clock::now() >= *node_->deadline) return Fail(DeadlineExceededError());
  return {};
}

std::chrono::milliseconds Context::RemainingOr(std::chrono::milliseconds fallback) const {
  if (!node_->deadline) return fallback;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*node_->deadline - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }
Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }

Result<CancelEvent> CancelEvent::Make() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Failf("eventfd: {}", std::strerror(errno));
  return CancelEvent(fd);
}

CancelEvent::CancelEvent(CancelEvent&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CancelEvent& CancelEvent::operator=(CancelEvent&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CancelEvent::~CancelEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelEvent::Armed::Signal::operator()() const noexcept {
  event->fired_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // Cannot fail short of a closed descriptor: the counter is far from its limit.
  [[maybe_unused]] auto n = ::write(event->fd_, &one, sizeof one);
}

CancelEvent::Armed::Armed(CancelEvent& event, const Context& ctx)
    : event_(event), possible_(event.fd_ >= 0 && ctx.StopToken().stop_possible()) {
  if (possible_) cb_.emplace(ctx.StopToken(), Signal{&event_});
}

CancelEvent::Armed::~Armed() {
  cb_.reset();  // after this no signal can come
  if (event_.fired_.exchange(false, std::memory_order_acquire)) {
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(event_.fd_, &count, sizeof count);
  }
}

}  // namespace morvath
