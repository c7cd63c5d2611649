// The contract of a filtering engine, run against the engine in memory and, where the test may make
// a network namespace of its own, against this system's engine.

#include "os/filtering/engine.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"
#include "os/filtering/testing/fake_engine.h"
#include "os/filtering/testing/system_engine.h"

namespace brindlex::os {
namespace {

// The keys differ in their last byte alone. They are fixed so that TearDown can find and delete
// whatever a test left.
constexpr FilterKey kProvider{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 1}};
constexpr FilterKey kSublayer{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 2}};
constexpr FilterKey kFilter{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 3}};

bool Failed(const Result<>& result, FilterCode code) { return FailedWith(result, code); }

// The parameter names the engine: "memory" picks the fake and "system" the real one. Tests reach
// either through engine_.
class EngineContract : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "system") {
      const Result<SystemEngine> system = EnterOwnNetwork();
      // engine_ stays null on this path. TearDown still runs after a skip, and returns at once
      // because of it.
      if (!system) GTEST_SKIP() << system.error().text();
      engine_ = system->engine;
      judges_packets_ = system->judges_packets;
    } else {
      engine_ = &fake_;
    }
    ASSERT_OK(engine_->Load());
  }

  std::unique_ptr<FilterSession> Open(bool dynamic, std::chrono::milliseconds wait = {}) {
    return Must(engine_->Open({.name = "test", .dynamic = dynamic, .transaction_wait = wait}));
  }

  // Provider and sublayer, which stay.
  void AddBase(FilterSession& session) {
    ASSERT_OK(session.AddProvider({.key = kProvider, .name = "p", .flags = kProviderPersistent}));
    ASSERT_OK(session.AddSublayer(
        {.key = kSublayer, .name = "s", .flags = kSublayerPersistent, .provider = kProvider}));
  }

  Filter BlockPort(uint16_t port, uint32_t flags, FilterKey key = {}) {
    return {.key = key,
            .name = "block",
            .flags = flags,
            .provider = kProvider,
            .layer = kLayerConnectV4,
            .sublayer = kSublayer,
            .weight = 5,
            .conditions = {match::Protocol{17}, match::RemotePort{port},
                           match::RemoteAddress{Prefix::MustParse("127.0.0.0/8")}},
            .action = kActionBlock};
  }

  void TearDown() override {
    if (engine_ == nullptr) return;
    // Leaves the engine as it was found.
    auto session = Open(false);
    // Filter, then sublayer, then provider: the engine refuses to delete what is in use. Errors
    // are ignored because a test may have added none of these. A persistent filter under another
    // key would stay and hold the sublayer, so tests add persistent ones as kFilter.
    session->DeleteFilterByKey(kFilter).IgnoreError();
    session->DeleteSublayer(kSublayer).IgnoreError();
    session->DeleteProvider(kProvider).IgnoreError();
    // Closed before the count, so that what the session itself holds is not taken for a leak.
    session.reset();
    // Whatever the engine handed out has been given back.
    EXPECT_EQ(UnfreedEngineMemory(), 0);
  }

  FakeFilterEngine fake_;
  FilterEngine* engine_ = nullptr;
  bool judges_packets_ = false;
};

TEST_P(EngineContract, AnswersWithTheEnginesCodes) {
  auto session = Open(false);
  EXPECT_TRUE(FailedWith(session->GetProvider(kProvider), FilterCode::kProviderNotFound));
  EXPECT_TRUE(FailedWith(session->GetSublayer(kSublayer), FilterCode::kSublayerNotFound));
  EXPECT_TRUE(FailedWith(session->GetFilterByKey(kFilter), FilterCode::kFilterNotFound));
  EXPECT_TRUE(Failed(session->DeleteFilterById(12345), FilterCode::kFilterNotFound));
  // The provider is missing as well, but the sublayer's code is the one expected.
  EXPECT_TRUE(FailedWith(session->AddFilter(BlockPort(9, kFilterPersistent)),
                         FilterCode::kSublayerNotFound));

  AddBase(*session);
  EXPECT_TRUE(Failed(session->AddProvider({.key = kProvider}), FilterCode::kAlreadyExists));
  EXPECT_TRUE(Failed(session->AddSublayer({.key = kSublayer}), FilterCode::kAlreadyExists));
  Filter heavy = BlockPort(9, kFilterPersistent);
  heavy.weight = 16;
  EXPECT_TRUE(FailedWith(session->AddFilter(heavy), FilterCode::kInvalidWeight));

  ASSERT_OK(session->AddFilter(BlockPort(9, kFilterPersistent, kFilter)));
  EXPECT_TRUE(FailedWith(session->AddFilter(BlockPort(9, kFilterPersistent, kFilter)),
                         FilterCode::kAlreadyExists));
  // The filter holds the sublayer, and both filter and sublayer name the provider.
  EXPECT_TRUE(Failed(session->DeleteSublayer(kSublayer), FilterCode::kInUse));
  EXPECT_TRUE(Failed(session->DeleteProvider(kProvider), FilterCode::kInUse));

  const Result<FilterSummary> read = session->GetFilterByKey(kFilter);
  ASSERT_OK(read);
  EXPECT_EQ(read->conditions, 3);
  EXPECT_EQ(read->action, kActionBlock);
  // The engine may set kFilterIndexed on its own, so that bit is masked out before comparing.
  EXPECT_EQ(read->flags & ~kFilterIndexed, kFilterPersistent);

  auto dynamic = Open(true);
  EXPECT_TRUE(FailedWith(dynamic->AddFilter(BlockPort(10, kFilterPersistent)),
                         FilterCode::kDynamicSession));
  EXPECT_TRUE(Failed(session->Commit(), FilterCode::kNoTransaction));
}

TEST_P(EngineContract, AppliesATransactionWholeOrNotAtAll) {
  auto session = Open(false);
  AddBase(*session);

  ASSERT_OK(session->Begin());
  // A second Begin in the same session is an error at once, not something to wait for.
  EXPECT_TRUE(Failed(session->Begin(), FilterCode::kTransactionInProgress));
  ASSERT_OK(session->AddFilter(BlockPort(9, kFilterPersistent, kFilter)));
  // A session sees its own changes before they are committed.
  EXPECT_OK(session->GetFilterByKey(kFilter));
  ASSERT_OK(session->Abort());
  EXPECT_TRUE(FailedWith(session->GetFilterByKey(kFilter), FilterCode::kFilterNotFound));

  // Another session waits for the transaction, and gives up after its wait.
  auto other = Open(false, std::chrono::milliseconds(1));
  // The first session holds the transaction from here on, so the other, with its wait of 1 ms, has
  // to time out.
  ASSERT_OK(session->Begin());
  EXPECT_TRUE(Failed(other->Begin(), FilterCode::kTimeout));
  ASSERT_OK(session->AddFilter(BlockPort(9, kFilterPersistent, kFilter)));
  ASSERT_OK(session->Commit());
  EXPECT_OK(other->GetFilterByKey(kFilter));
}

TEST_P(EngineContract, EndsDynamicFiltersWithTheirSession) {
  auto session = Open(false);
  AddBase(*session);
  uint64_t id = 0;
  {
    auto dynamic = Open(true);
    id = Must(dynamic->AddFilter(BlockPort(9, 0)));
    EXPECT_OK(session->GetFilterById(id));
  }
  EXPECT_TRUE(FailedWith(session->GetFilterById(id), FilterCode::kFilterNotFound));
  ASSERT_OK(session->AddFilter(BlockPort(9, kFilterPersistent, kFilter)));
  session.reset();
  // Read through a new session, since the one that added the filter is closed.
  EXPECT_OK(Open(false)->GetFilterByKey(kFilter));
}

// Every condition reaches the engine as it was meant: types, byte order, masks and lengths.
TEST_P(EngineContract, KeepsEveryConditionAsGiven) {
  auto session = Open(false);
  AddBase(*session);
  const ByteVector app = {'a', 'p', 'p'};
  // The order matters, as the checks below pick conditions by position: 1 is the interface, 4 the
  // local port, 5 the application, and the address appended in the loop is 6.
  const std::vector<FilterCondition> conditions = {
      match::Loopback{},     match::LocalInterface{0x0001000200030004},
      match::Protocol{6},    match::RemotePort{443},
      match::LocalPort{135}, match::Application{app},
  };
  // The lengths cover whole bytes (8), a part of a byte (10), a full address (32 and 128) and no
  // bits at all (0).
  const std::pair<FilterKey, Prefix> remotes[] = {
      {kLayerConnectV4, Prefix::MustParse("10.0.0.0/8")},
      {kLayerConnectV4, Prefix::MustParse("192.168.1.7/32")},
      {kLayerConnectV4, Prefix::MustParse("0.0.0.0/0")},
      {kLayerConnectV6, Prefix::MustParse("fe80::/10")},
      {kLayerAcceptV6, Prefix::MustParse("2001:db8::21/128")},
  };
  for (const auto& [layer, remote] : remotes) {
    Filter filter = BlockPort(1, kFilterPersistent, kFilter);
    filter.layer = layer;
    filter.conditions = conditions;
    filter.conditions.push_back(match::RemoteAddress{remote});
    ASSERT_OK(session->AddFilter(filter));

    const std::optional<FilterObjects> objects =
        GetParam() == "system" ? SystemEngineObjects() : fake_.Objects();
    // Where the engine's objects can't be read back, the test only shows that the filter is
    // accepted and deleted.
    if (objects) {
      const auto found = objects->keys.find(kFilter);
      ASSERT_NE(found, objects->keys.end());
      const Filter& kept = objects->filters.at(found->second).filter;
      EXPECT_EQ(kept.name, filter.name);
      EXPECT_EQ(kept.weight, filter.weight);
      EXPECT_EQ(kept.layer, layer);
      ASSERT_EQ(kept.conditions.size(), filter.conditions.size());
      for (size_t i = 0; i < kept.conditions.size(); ++i) {
        // Equal indexes mean the same kind of condition, which also keeps the std::get calls below
        // from throwing.
        EXPECT_EQ(kept.conditions[i].index(), filter.conditions[i].index()) << i;
      }
      // Each 16-bit group of the luid is different, so swapped halves or bytes would show.
      EXPECT_EQ(std::get<match::LocalInterface>(kept.conditions[1]).luid, 0x0001000200030004u);
      EXPECT_EQ(std::get<match::LocalPort>(kept.conditions[4]).port, 135);
      EXPECT_EQ(std::get<match::Application>(kept.conditions[5]).id, app);
      EXPECT_EQ(std::get<match::RemoteAddress>(kept.conditions[6]).prefix, remote);
    }
    // The next round adds under the same key, which would otherwise be taken.
    ASSERT_OK(session->DeleteFilterByKey(kFilter));
  }
}

// Traffic meets the filters in force, and flows are judged again when they change.
TEST_P(EngineContract, EnforcesWhatIsInForce) {
  if (!judges_packets_) GTEST_SKIP() << "this engine judges no packets";
  auto session = Open(false);
  AddBase(*session);

  // One flow serves the whole test, so each change of filters must reach a connection that already
  // exists.
  LoopbackFlow flow;
  ASSERT_OK(flow.Send());
  {
    auto dynamic = Open(true);
    ASSERT_OK(dynamic->AddFilter(BlockPort(flow.port(), 0)));
    EXPECT_FALSE(flow.Send());
    Filter permit = BlockPort(flow.port(), 0);
    // 6 outweighs the block's 5, so the permit decides; once it is deleted the block decides
    // again.
    permit.weight = 6;
    permit.action = kActionPermit;
    const uint64_t id = Must(dynamic->AddFilter(permit));
    EXPECT_OK(flow.Send());
    ASSERT_OK(dynamic->DeleteFilterById(id));
    EXPECT_FALSE(flow.Send());
  }
  EXPECT_OK(flow.Send());
  ASSERT_OK(session->AddFilter(BlockPort(flow.port(), kFilterPersistent, kFilter)));
  EXPECT_FALSE(flow.Send());
  ASSERT_OK(session->DeleteFilterByKey(kFilter));
  EXPECT_OK(flow.Send());
}

// The parameter becomes the end of the test's name, as in
// Engines/EngineContract.EnforcesWhatIsInForce/memory.
INSTANTIATE_TEST_SUITE_P(Engines, EngineContract, testing::Values("memory", "system"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace brindlex::os
