#include "service/util/context.h"

namespace morvath {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::string key;  // empty: no value at this node
  std::any value;
  std::optional<TimePoint> deadline;                // effective deadline (already min'ed)
  std::shared_ptr<std::atomic<bool>> cancelled;     // effective cancellation flags
  std::shared_ptr<const Node> cancel_parent_chain;  // further flags up the chain
};

Context::Context() : node_(std::make_shared<Node>()) {}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->deadline = node_->deadline;
  n->cancelled = node_->cancelled;
  n->cancel_parent_chain = node_->cancel_parent_chain;
  return Context(std::move(n));
}

Context Context::WithDeadline(TimePoint deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  n->cancelled = node_->cancelled;
  n->cancel_parent_chain = node_->cancel_parent_chain;
  return Context(std::move(n));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancelled = std::make_shared<std::atomic<bool>>(false);
  // Keep the parent's flags reachable so a parent's cancel still reaches this child.
  n->cancel_parent_chain = node_->cancelled ? node_ : node_->cancel_parent_chain;
  auto flag = n->cancelled;
  return {Context(std::move(n)), [flag] { flag->store(true); }};
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (!n->key.empty() && n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::TimePoint> Context::Deadline() const { return node_->deadline; }

Status Context::Err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cancel_parent_chain.get()) {
    if (n->cancelled && n->cancelled->load(std::memory_order_acquire)) return Fail(CanceledError());
  }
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

}  // namespace morvath
