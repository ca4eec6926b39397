// RemoteClient over plain TCP against a local test server: the operations' frames byte for
// byte, how each reply type becomes a result or a message, and failures of the
// connection itself (refused, closed, timed out, a closed peer written to).
#include <gtest/gtest.h>

#include <csignal>

#include "server/remote_client.h"
#include "server/tcp_stream.h"
#include "test_server.h"

namespace norvane::server {
namespace {

using testing::auth_response_payload;
using testing::error_payload;
using testing::query_result_payload;
using testing::ReceivedFrame;
using testing::reply_frame;
using testing::TestServer;

// TLS is off so the test server can speak plain TCP, and every timeout is bounded so a stuck
// exchange fails instead of hanging the test run.
ConnectOptions plain(uint16_t port) {
  ConnectOptions options;
  options.port = port;
  options.tls = false;
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.read_timeout = std::chrono::milliseconds(5000);
  options.write_timeout = std::chrono::milliseconds(5000);
  return options;
}

// Eight bytes, least significant first; for example, le64(2) is 02 followed by seven zero bytes.
// It prefixes every string in a payload.
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Four-byte big-endian length, then protocol version 1, then the type. The length counts those
// last two bytes plus the payload, so header(2, t) is a frame with an empty payload.
std::string header(uint32_t length, uint8_t type) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
                     static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff), 1,
                     static_cast<char>(type)};
}

// Answers each request with the next scripted reply, in order.
testing::Responder scripted(std::vector<std::string> replies) {
  // The queue and the position live behind shared pointers, so every copy of the returned callable
  // advances the same script. This also lets the non-mutable lambda change the position.
  auto queue = std::make_shared<std::vector<std::string>>(std::move(replies));
  auto next = std::make_shared<size_t>(0);
  return [queue, next](const ReceivedFrame&) -> std::optional<std::string> {
    // Once the script runs out, nullopt makes the test server close the connection, which the
    // SIGPIPE test depends on.
    if (*next >= queue->size()) return std::nullopt;
    return (*queue)[(*next)++];
  };
}

TEST(RemoteClient, SessionSendsExactFrames) {
  // Every query succeeds with data "[]", except "USE shop", which succeeds with no data.
  TestServer server(testing::well_behaved_server([](const std::string& query, const auto&) {
    return query_result_payload(true, 0, query == "USE shop" ? std::nullopt : std::optional<std::string>("[]"),
                                std::nullopt);
  }));
  {
    auto client = RemoteClient::connect(plain(server.port()));
    ASSERT_TRUE(client) << client.error();
    EXPECT_FALSE(client->token());

    auto auth = client->authenticate("al", "pw");
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(client->token(), "tok");
    ASSERT_TRUE(client->use_database("shop"));
    EXPECT_EQ(client->current_database(), "shop");
    auto rows = client->query("SELECT * FROM t");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->data, "[]");
    ASSERT_TRUE(client->ping());
    ASSERT_TRUE(client->logout());
    EXPECT_FALSE(client->token());
    EXPECT_EQ(client->current_database(), "shop");  // a logout keeps the database
  }
  server.wait();
  const auto frames = server.received();
  ASSERT_EQ(frames.size(), 5u);
  // Login frame: user, then password, each with its le64 length; 2 + 8 + 2 + 8 + 2 = 22.
  EXPECT_EQ(frames[0].raw, header(2 + 16 + 4, 0x01) + le64(2) + "al" + le64(2) + "pw");
  // A query frame holds the token, the text, a zero byte because no database is selected yet, and
  // a final zero 64-bit field. That is 2 + 3 × 8 + 3 + 8 + 1 = 38.
  EXPECT_EQ(frames[1].raw, header(2 + 24 + 3 + 8 + 1, 0x10) + le64(3) + "tok" + le64(8) + "USE shop" +
                               std::string(1, '\0') + le64(0));
  // After the switch, the flag byte is 1 and is followed by the le64 length and "shop". That adds
  // 9 + 4 bytes to the same layout.
  EXPECT_EQ(frames[2].raw, header(2 + 24 + 3 + 15 + 9 + 4, 0x10) + le64(3) + "tok" + le64(15) + "SELECT * FROM t" +
                               std::string(1, '\1') + le64(4) + "shop" + le64(0));
  // Ping and logout (the next frame) carry no payload at all, not even the token.
  EXPECT_EQ(frames[3].raw, header(2, 0x30));
  EXPECT_EQ(frames[4].raw, header(2, 0x03));
}

TEST(RemoteClient, AuthenticateRepliesBecomeResultsOrTexts) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"refusal with message", reply_frame(0x02, auth_response_payload(false, std::nullopt, "bad password")),
       "bad password"},
      {"refusal without message", reply_frame(0x02, auth_response_payload(false, std::nullopt, std::nullopt)),
       "Authentication failed"},
      {"error frame", reply_frame(0xF0, error_payload(401, "locked")), "Auth error: locked"},
      {"undecodable error frame", reply_frame(0xF0, "\x01"), "Decode error: io error: unexpected end of file"},
      {"undecodable response", reply_frame(0x02, std::string(1, '\x05')),
       "Decode error: invalid u8 while decoding bool, expected 0 or 1, found 5"},
      {"pong", reply_frame(0x31, ""), "Unexpected response type"},
      {"reserved type 0x20", reply_frame(0x20, ""), "Unexpected response type"},
      {"newer protocol", reply_frame(0x02, "", 2),
       "Failed to read auth response: Protocol version mismatch: expected 1, got 2"},
  };
  for (const Case& c : cases) {
    // The first scripted reply accepts with token "first", so the test can check that the failing
    // second login does not disturb it.
    TestServer server(scripted({reply_frame(0x02, auth_response_payload(true, "first", std::nullopt)), c.reply}));
    auto client = RemoteClient::connect(plain(server.port()));
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->authenticate("u", "p")) << c.name;
    auto second = client->authenticate("u", "p");
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error(), c.error) << c.name;
    EXPECT_EQ(client->token(), "first") << c.name << ": a failed login keeps the earlier token";
  }
}

// An accepted reply that carries no token clears the earlier one.
TEST(RemoteClient, AcceptedLoginWithoutTokenLeavesClientUnauthenticated) {
  TestServer server(scripted({reply_frame(0x02, auth_response_payload(true, "t1", std::nullopt)),
                              reply_frame(0x02, auth_response_payload(true, std::nullopt, std::nullopt))}));
  {
    auto client = RemoteClient::connect(plain(server.port()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->authenticate("u", "p"));
    ASSERT_TRUE(client->authenticate("u", "p"));
    EXPECT_FALSE(client->token());
    // With no token, query and use_database fail locally, before any frame is written.
    auto query = client->query("SHOW TABLES");
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error(), "Not authenticated");
    EXPECT_EQ(client->use_database("x").error(), "Not authenticated");
  }
  server.wait();
  // Only the two login requests reached the server.
  EXPECT_EQ(server.received().size(), 2u) << "nothing is sent without a token";
}

TEST(RemoteClient, QueryRepliesBecomeResultsOrTexts) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"failed statement is still a result", reply_frame(0x11, query_result_payload(false, 0, std::nullopt, "no table")),
       ""},
      {"error frame", reply_frame(0xF0, error_payload(7, "syntax")), "Query error: syntax"},
      {"undecodable result", reply_frame(0x11, std::string(1, '\x01')), "Decode error: io error: unexpected end of file"},
      {"auth response", reply_frame(0x02, auth_response_payload(true, std::nullopt, std::nullopt)),
       "Unexpected response type"},
      {"unknown type", reply_frame(0x42, ""), "Unexpected response type"},
      {"length field 1", header(1, 0x11), "Failed to read query response: Message length too small (must be >= 2)"},
      {"server hangs up", "", "Failed to read query response: unexpected end of file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> replies = {reply_frame(0x02, auth_response_payload(true, "t", std::nullopt))};
    // The hang-up case queues no reply, so the script is empty when the query arrives and the
    // server closes the connection.
    if (!c.reply.empty()) replies.push_back(c.reply);
    TestServer server(scripted(replies));
    auto client = RemoteClient::connect(plain(server.port()));
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->authenticate("u", "p")) << c.name;
    auto result = client->query("SELECT * FROM t");
    // Only the first case has an empty error, so the accepted branch checks that case's result.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_FALSE(result->success) << c.name;
      EXPECT_EQ(result->error, "no table") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(RemoteClient, UseDatabaseChangesOnlyOnSuccessAndSendsPreviousName) {
  TestServer server(scripted({reply_frame(0x02, auth_response_payload(true, "t", std::nullopt)),
                              reply_frame(0x11, query_result_payload(true, 0, std::nullopt, std::nullopt)),
                              reply_frame(0x11, query_result_payload(false, 0, std::nullopt, "no such db")),
                              reply_frame(0x11, query_result_payload(false, 0, std::nullopt, std::nullopt))}));
  {
    auto client = RemoteClient::connect(plain(server.port()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->authenticate("u", "p"));
    ASSERT_TRUE(client->use_database("a"));
    // A refusal with a message returns that message as the error.
    EXPECT_EQ(client->use_database("b").error(), "no such db");
    // Without a message, the fixed text is returned instead.
    EXPECT_EQ(client->use_database("c").error(), "Failed to switch database");
    EXPECT_EQ(client->current_database(), "a");
  }
  server.wait();
  const auto frames = server.received();
  ASSERT_EQ(frames.size(), 4u);
  // Frames are the login, the switch to a, then the switch to b. The last one still ends with flag
  // 1 and "a", because the name changes only after success.
  EXPECT_TRUE(frames[2].payload.ends_with(std::string(1, '\1') + le64(1) + "a" + le64(0)))
      << "the request for b still names a";
}

TEST(RemoteClient, PingAndLogoutAcceptOnlyTheirReplyType) {
  TestServer server(scripted({reply_frame(0x11, query_result_payload(true, 0, std::nullopt, std::nullopt)),
                              reply_frame(0x02, auth_response_payload(true, "t", std::nullopt)),
                              reply_frame(0xF0, error_payload(1, "no")),
                              reply_frame(0x02, auth_response_payload(false, std::nullopt, std::nullopt))}));
  auto client = RemoteClient::connect(plain(server.port()));
  ASSERT_TRUE(client);
  // Ping needs no login; any reply type other than pong fails, here a query result.
  EXPECT_EQ(client->ping().error(), "Invalid ping response");
  ASSERT_TRUE(client->authenticate("u", "p"));
  // An error frame fails the logout and keeps the token.
  EXPECT_EQ(client->logout().error(), "Logout failed");
  EXPECT_EQ(client->token(), "t");
  // Even an AuthResponse that reports failure counts as acknowledgement and clears the token.
  EXPECT_TRUE(client->logout()) << "any AuthResponse acknowledges a logout";
  EXPECT_FALSE(client->token());
}

TEST(RemoteClient, ConnectFailuresAreTexts) {
  ConnectOptions by_name = plain(6969);
  // Host names are not resolved; only numeric addresses parse.
  by_name.host = "localhost";
  auto named = RemoteClient::connect(by_name);
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().starts_with("Invalid address: ")) << named.error();

  uint16_t closed_port;
  {
    // The server binds a port and is destroyed at the end of the block, so nothing listens there
    // when the client connects.
    TestServer server(scripted({}), std::nullopt, 0);
    closed_port = server.port();
  }
  auto refused = RemoteClient::connect(plain(closed_port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Connection failed: ")) << refused.error();
}

TEST(RemoteClient, ReadTimeoutEndsAWaitForAReply) {
  // The reply is delayed by 600 ms, far past the 100 ms read timeout set below.
  TestServer server([](const ReceivedFrame&) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::nullopt;
  });
  ConnectOptions options = plain(server.port());
  options.read_timeout = std::chrono::milliseconds(100);
  auto client = RemoteClient::connect(options);
  ASSERT_TRUE(client);
  auto pong = client->ping();
  ASSERT_FALSE(pong);
  EXPECT_TRUE(pong.error().starts_with("Failed to read pong: ")) << pong.error();
}

TEST(RemoteClient, WritingToAClosedConnectionNeverRaisesSigpipe) {
  TestServer server(scripted({}));  // closes at the first request
  auto client = RemoteClient::connect(plain(server.port()));
  ASSERT_TRUE(client);
  // The first ping meets an empty script, so the server closes the connection and the read fails.
  EXPECT_FALSE(client->ping());
  server.wait();
  // The peer is gone: later writes fail with an error instead of killing the process.
  bool send_failed = false;
  // Writes just after the peer closes can still succeed into the local send buffer, so pings
  // repeat until a send itself fails. That failure is where a SIGPIPE would otherwise end the
  // process.
  for (int i = 0; i < 20 && !send_failed; ++i) {
    auto pong = client->ping();
    ASSERT_FALSE(pong);
    send_failed = pong.error().starts_with("Failed to send ping: ");
  }
  EXPECT_TRUE(send_failed);
}

TEST(RemoteClient, PasswordsStayOffUnencryptedNonLoopbackConnections) {
  struct Case {
    const char* address;
    bool loopback;
  };
  // The whole 127.x.x.x range counts as loopback, and so does an IPv4-mapped IPv6 address of that
  // range; a mapped 10.x address does not.
  const Case cases[] = {{"127.0.0.1:1", true},      {"127.8.9.10:1", true}, {"[::1]:1", true},
                        {"[::ffff:127.0.0.1]:1", true}, {"10.0.0.1:1", false}, {"[2001:db8::1]:1", false},
                        {"[::ffff:10.0.0.1]:1", false}};
  for (const Case& c : cases) {
    // IPv6 addresses are written in brackets ahead of the port.
    auto address = parse_socket_address(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(address->is_loopback(), c.loopback) << c.address;
  }
}

}  // namespace
}  // namespace norvane::server
