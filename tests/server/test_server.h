// A database server for the tests: listens on 127.0.0.1 on an ephemeral port, runs on
// its own thread, optionally speaks TLS with a given certificate, reads request frames
// byte for byte and answers each with whatever the test's responder returns. Also the
// encoders for the replies a server sends.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_certificates.h"
#include "util/unique_fd.h"

namespace norvane::server::testing {

struct ReceivedFrame {
  std::string raw;  // header and payload as they arrived
  uint8_t type = 0;
  std::string payload;
};

// The reply bytes for a request, or nullopt to close the connection without answering.
using Responder = std::function<std::optional<std::string>(const ReceivedFrame&)>;

class TestServer {
 public:
  explicit TestServer(Responder responder, std::optional<TestIdentity> tls = std::nullopt, int connections = 1);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<ReceivedFrame> received() const;
  // Waits until the server has finished with all its connections.
  void wait();

 private:
  void serve();

  Responder responder_;
  std::optional<TestIdentity> tls_;
  int connections_;
  util::UniqueFd listener_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedFrame> received_;
  std::thread thread_;
};

// Reply encoders.
std::string reply_frame(uint8_t type, const std::string& payload, uint8_t version = 1);
std::string auth_response_payload(bool success, std::optional<std::string> token, std::optional<std::string> message);
std::string query_result_payload(bool success, uint64_t rows_affected, std::optional<std::string> data,
                                 std::optional<std::string> error);
std::string error_payload(int32_t code, const std::string& message);

// A responder for a well-behaved server: logs in anyone with the token "tok", answers
// pings and logouts, and answers queries with `on_query(query text, database)`.
using QueryHandler = std::function<std::string(const std::string& query, const std::optional<std::string>& database)>;
Responder well_behaved_server(QueryHandler on_query);

}  // namespace norvane::server::testing
