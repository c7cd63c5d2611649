// The TLS client against the `openssl s_server` program over a loopback socket: a whole handshake
// for each TLS 1.3 suite, then a request and the server's answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/testing/results.h"
#include "proxy/tls/channel.h"
#include "proxy/tls/client_hello.h"
#include "proxy/tls/handshake.h"
#include "proxy/tls/record.h"
#include "proxy/tls/testing/openssl_server.h"

extern char** environ;

namespace brindlex::tls {
namespace {

namespace fs = std::filesystem;

// How long the test waits for any one answer of the server before it calls it lost.
constexpr int kPatienceMs = 20'000;

// A folder of the test's own, removed at the end.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "brindlex-s-server-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Panic("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes the identity's certificate and key as PEM files for the server.
void WritePem(const testing::Identity& identity, const fs::path& certificate, const fs::path& key) {
  FILE* file = std::fopen(certificate.c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(PEM_write_X509(file, identity.certificate.get()), 1);
  std::fclose(file);
  file = std::fopen(key.c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(PEM_write_PrivateKey(file, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  std::fclose(file);
}

// A running `openssl s_server`, its output read through a pipe, ended by its pid.
class SServer {
 public:
  explicit SServer(std::vector<std::string> arguments) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) Panic("pipe2 failed");
    output_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed != 0) pid_ = -1;
  }

  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    close(output_);
  }

  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return text_; }

  // Waits for the server's "ACCEPT host:port" line and gives the port; none if it ended first.
  std::optional<uint16_t> Port() {
    for (;;) {
      if (const size_t at = text_.find("ACCEPT "); at != std::string::npos) {
        const size_t end = text_.find('\n', at);
        const size_t colon = text_.rfind(':', end);
        if (end != std::string::npos && colon != std::string::npos && colon > at) {
          return static_cast<uint16_t>(std::atoi(text_.c_str() + colon + 1));
        }
      }
      pollfd wait{.fd = output_, .events = POLLIN, .revents = 0};
      if (poll(&wait, 1, kPatienceMs) <= 0) return std::nullopt;
      char buffer[512];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      text_.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
};

// A TCP connection to the loopback address, each read bounded by the test's patience.
class Socket {
 public:
  explicit Socket(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval patience{.tv_sec = kPatienceMs / 1000, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }

  bool Send(Bytes data) {
    while (!data.empty()) {
      const ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data = data.subspan(static_cast<size_t>(sent));
    }
    return true;
  }

  // Some bytes; empty at the end of the stream, on an error or past the patience.
  ByteVector Receive() {
    ByteVector buffer(16384);
    ssize_t got;
    do {
      got = recv(fd_, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(SServerTest, CompletesAHandshakeAndARequestForEachSuite) {
  const struct {
    const char* name;
    Suite suite;
    testing::KeyKind key;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", Suite::kAes128Gcm, testing::KeyKind::kEcdsaP256},
      {"TLS_AES_256_GCM_SHA384", Suite::kAes256Gcm, testing::KeyKind::kRsa2048},
      {"TLS_CHACHA20_POLY1305_SHA256", Suite::kChaCha20, testing::KeyKind::kEcdsaP256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const testing::Identity identity = testing::MakeIdentity(c.key, "node.example");
    const fs::path certificate = folder.path() / "certificate.pem";
    const fs::path key = folder.path() / "key.pem";
    WritePem(identity, certificate, key);

    SServer server({"openssl", "s_server", "-tls1_3", "-ciphersuites", c.name, "-accept",
                    "127.0.0.1:0", "-cert", certificate.string(), "-key", key.string(), "-www",
                    "-naccept", "1"});
    ASSERT_TRUE(server.started());
    const std::optional<uint16_t> port = server.Port();
    ASSERT_TRUE(port) << server.output();
    Socket socket(*port);
    ASSERT_TRUE(socket.connected());

    std::vector<ByteVector> seen;
    ClientHandshake client(ChromeHello("node.example"), [&](std::span<const ByteVector> chain) {
      seen.assign(chain.begin(), chain.end());
      return Result<>();
    });
    ASSERT_TRUE(socket.Send(client.Start()));
    bool done = false;
    while (!done) {
      const ByteVector in = socket.Receive();
      ASSERT_FALSE(in.empty()) << "the server ended the handshake\n" << server.output();
      auto progress = client.Feed(in);
      ASSERT_OK(progress);
      ASSERT_TRUE(socket.Send(progress->send));
      done = progress->done;
    }
    EXPECT_EQ(client.suite(), c.suite);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], identity.der());

    // The server's page tells what it agreed to, and it ends its direction once sent.
    Channel channel = client.TakeChannel();
    ASSERT_TRUE(socket.Send(channel.Seal(AsBytes("GET / HTTP/1.0\r\n\r\n"))));
    RecordReader reader;
    reader.Feed(client.Pending());
    std::string page;
    bool closed = false;
    while (!closed) {
      while (auto record = Must(reader.Next())) {
        Channel::Opened opened;
        ASSERT_OK(channel.Open(*record, opened));
        page += AsText(opened.data);
        if (!opened.reply.empty()) {
          ASSERT_TRUE(socket.Send(opened.reply));
        }
        closed = closed || opened.closed;
      }
      if (closed) break;
      const ByteVector in = socket.Receive();
      if (in.empty()) break;
      reader.Feed(in);
    }
    EXPECT_TRUE(closed) << page;
    EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok\r\n")) << page;
    EXPECT_NE(page.find(std::string("New, TLSv1.3, Cipher is ") + c.name), std::string::npos)
        << page;
  }
}

}  // namespace
}  // namespace brindlex::tls
