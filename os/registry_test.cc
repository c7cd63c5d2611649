#include "os/registry.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"
#include "os/errors.h"
#include "os/testing/fake_registry.h"

namespace brindlex::os {
namespace {

// A key of its own for each run, which the test removes again.
constexpr std::string_view kKey = "SOFTWARE\\Brindlex\\RegistryTest";

void MeetsTheContract(Registry& registry) {
  const std::string key(kKey);
  if (Result<std::unique_ptr<RegistryKey>> leftover = registry.OpenForWriting(key); leftover) {
    (*leftover)->DeleteValue("Number").IgnoreError();
  }
  EXPECT_TRUE(registry.OpenForReading(key + "\\Missing").Is(kErrNotExist));

  const auto writable = Must(registry.OpenForWriting(key));
  EXPECT_EQ(writable->Number("Number"), std::nullopt);
  ASSERT_OK(writable->SetNumber("Number", 3));
  ASSERT_OK(writable->SetNumber("Number", 4));
  EXPECT_EQ(Must(registry.OpenForReading(key))->Number("Number"), 4u);

  ASSERT_OK(writable->DeleteValue("Number"));
  EXPECT_EQ(Must(registry.OpenForReading(key))->Number("Number"), std::nullopt);
  EXPECT_FALSE(writable->DeleteValue("Number"));
}

TEST(RegistryTest, TheFakeKeepsNumbersAsTheSystemDoes) {
  FakeRegistry registry;
  MeetsTheContract(registry);
}

TEST(RegistryTest, TheSystemsKeepsNumbersOrHasNoKeys) {
  Registry& registry = Registry::System();
  if (!registry.OpenForWriting(std::string(kKey))) {
    // Linux: nothing is ever found, and nothing can be made.
    EXPECT_TRUE(registry.OpenForReading(std::string(kKey)).Is(kErrNotExist));
    return;
  }
  MeetsTheContract(registry);
}

}  // namespace
}  // namespace brindlex::os
