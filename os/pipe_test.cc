/*
 * Runs each test twice, once against FakeListener and once against a pipe made by Listen and
 * reached by Dial under a scratch name. The fixture hands a test one connected pair, server_ and
 * client_, and leaves listener_ open for further clients. Where one side may block until the other
 * acts, it runs on a Thread of its own.
 */
#include "os/pipe.h"

#include "base/clock.h"
#include "base/random.h"
#include "base/select.h"
#include "base/testing/results.h"
#include "base/thread.h"
#include "os/testing/fake_pipe.h"
#include "os/testing/scratch.h"

namespace brindlex::os {
namespace {

const ListenConfig kConfig{"D:P(A;;GA;;;WD)", 4096, 4096};

// The contract that the real pipe and the fake share.
class PipeTest : public testing::TestWithParam<bool> {
 protected:
  PipeTest() {
    // Accept waits for a client, so it runs beside Connect. The tests use server_ at once, so
    // acceptor must have finished when this body ends.
    const Thread acceptor([this] { server_ = Must(listener_.Accept()); });
    client_ = Must(Connect());
  }

  Result<std::unique_ptr<Connection>> Connect() {
    return GetParam() ? Dial({}, scratch_.PipeName()) : fake_.Dial({}, "someone");
  }

  Scratch scratch_;
  FakeListener fake_;
  std::unique_ptr<Listener> real_ = Must(Listen(scratch_.PipeName(), kConfig));
  // Refers to fake_ and real_, which must stay declared before it.
  Listener& listener_ = GetParam() ? *real_ : fake_;
  std::unique_ptr<Connection> server_;
  std::unique_ptr<Connection> client_;
  std::array<uint8_t, 1000> buffer_{};
};
INSTANTIATE_TEST_SUITE_P(FakeAndReal, PipeTest, testing::Bool());

TEST_P(PipeTest, DeliversEverythingWrittenBeforeTheEnd) {
  EXPECT_NE(server_->User(), "");

  ByteVector sent(500'000);
  RandomBytes(sent);
  // 500'000 bytes far exceed the 4096 asked for as buffers, so the write may wait for the reader.
  // Closing right after it checks that unread bytes still arrive before kErrEndOfStream.
  const Thread writer([&] {
    EXPECT_OK(server_->Write({}, sent));
    server_->Close();
  });

  ByteVector received;
  Result<size_t> read;
  while ((read = client_->Read({}, buffer_))) Append(received, Bytes(buffer_).first(*read));
  EXPECT_TRUE(read.Is(kErrEndOfStream)) << read.error();
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(client_->Write({}, AsBytes("too late")));
}

TEST_P(PipeTest, ADeadlineEndsOneOperationAndLeavesTheConnectionUsable) {
  const CancelContext reading = WithTimeout({}, Clock::System(), 20ms);
  EXPECT_TRUE(server_->Read(reading, buffer_).Is(kErrDeadlineExceeded));

  ASSERT_OK(client_->Write({}, AsBytes("x")));
  // A byte was written, yet the ended context must fail the read without consuming it: the next
  // read gets it.
  EXPECT_TRUE(server_->Read(reading, buffer_).Is(kErrDeadlineExceeded));
  EXPECT_EQ(Must(server_->Read({}, buffer_)), 1u);

  const CancelContext writing = WithTimeout({}, Clock::System(), 20ms);
  // Nobody reads from client_ here, so writes of 1000 bytes succeed until one has to wait past the
  // deadline.
  Result<> written;
  while (written) written = server_->Write(writing, buffer_);
  EXPECT_TRUE(written.Is(kErrDeadlineExceeded)) << written.error();
}

// A client that gives up before it is served must not end the accepting, or the service would
// stop listening.
TEST_P(PipeTest, AClientThatLeftBeforeItsTurnLeavesAcceptingToTheNext) {
  Event heard;
  const Thread clients([&] {
    Must(Connect())->Close();
    const auto next = Must(Connect());
    EXPECT_OK(next->Write({}, AsBytes("x")));
    heard.Wait();
  });

  std::string first_words;
  // The client that left may show up as a connection at its end or not at all; both pass. Stopping
  // at the first words avoids an Accept that no client would answer.
  for (int accepted = 0; accepted < 2 && first_words.empty(); ++accepted) {
    const auto connection = Must(listener_.Accept());
    const Result<size_t> read = connection->Read({}, buffer_);
    if (read) {
      first_words = AsText(Bytes(buffer_).first(*read));
    } else {
      EXPECT_TRUE(read.Is(kErrEndOfStream)) << read.error();
    }
  }
  heard.Set();
  EXPECT_EQ(first_words, "x");
}

TEST_P(PipeTest, ClosingEndsPendingAndLaterOperations) {
  {
    const Thread reader([&] { EXPECT_TRUE(server_->Read({}, buffer_).Is(kErrClosed)); });
    const Thread acceptor([&] { EXPECT_TRUE(listener_.Accept().Is(kErrClosed)); });

    // Gives both a chance to be waiting; the outcome must be the same if they are not.
    std::array<uint8_t, 1> byte{};
    EXPECT_FALSE(client_->Read(WithTimeout({}, Clock::System(), 20ms), byte));
    server_->Close();
    listener_.Close();
  }

  server_->Close();
  listener_.Close();
  EXPECT_TRUE(server_->Write({}, buffer_).Is(kErrClosed));
  EXPECT_TRUE(listener_.Accept().Is(kErrClosed));
  client_->Close();
  EXPECT_TRUE(Connect().Is(kErrNotExist));
}

}  // namespace
}  // namespace brindlex::os
