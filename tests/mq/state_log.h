// Test helpers for the subscription state: a record of what the state listener was told
// (with the log text written up to each call), an in-memory log sink, and a second AMQP
// connection that deletes a queue behind the consumer's back.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace morvath::mq::testing {

// Keeps every log entry written while it is the logger's output.
class LogSink : public logger::Sink {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Sends the process's log entries to a LogSink for the lifetime of this object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<LogSink>()) { logger::SetOutput(sink_); }
  ~CapturedLog() { logger::SetOutput(logger::Stderr()); }
  std::string Text() { return sink_->Text(); }
  const std::shared_ptr<LogSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<LogSink> sink_;
};

struct Told {
  StateChange change;
  std::string log_so_far;  // the captured log when the listener was called
};

class StateLog {
 public:
  explicit StateLog(std::shared_ptr<LogSink> log = nullptr) : log_(std::move(log)) {}

  std::function<void(const StateChange&)> Listener() {
    return [this](const StateChange& change) {
      std::lock_guard lock(mu_);
      told_.push_back({change, log_ ? log_->Text() : ""});
      cv_.notify_all();
    };
  }
  // Waits until `n` calls are in (or a generous safety limit passes) and returns them.
  std::vector<Told> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(90), [&] { return told_.size() >= n; });
    return told_;
  }
  std::vector<Told> Snapshot() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::shared_ptr<LogSink> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Told> told_;
};

// Deletes `queue` through a connection of its own (guest/guest on 127.0.0.1:`port`); the
// server then cancels every consumer of the queue. Returns the error text, "" on success.
inline std::string DeleteQueue(int port, const std::string& queue) {
  amqp_connection_state_t conn = amqp_new_connection();
  std::unique_ptr<amqp_connection_state_t_, decltype(&amqp_destroy_connection)> guard(conn, &amqp_destroy_connection);
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) return "cannot connect";
  if (amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
      AMQP_RESPONSE_NORMAL) {
    return "login refused";
  }
  amqp_channel_open(conn, 1);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return "channel refused";
  amqp_queue_delete(conn, 1, amqp_bytes_t{queue.size(), const_cast<char*>(queue.data())}, 0, 0);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return "queue.delete refused";
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  return "";
}

}  // namespace morvath::mq::testing
